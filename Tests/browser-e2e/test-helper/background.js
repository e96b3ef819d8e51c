// What a user does by hand, for the end-to-end tests, which can only open web pages through
// Kobalind's own extension: every tab whose address has "/angepinnt/" in its path gets pinned, and
// one tab shows this helper's own page, an address no other extension can open again.

"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const OWN_PAGE = api.runtime.getURL("eigene-seite.html");

function pinIfMarked(tab) {
  if (tab.pinned || !(tab.url || tab.pendingUrl || "").includes("/angepinnt/")) return;
  api.tabs.update(tab.id, { pinned: true }).catch(() => {});
}

api.tabs.onCreated.addListener(pinIfMarked);
api.tabs.onUpdated.addListener((tabId, change, tab) => pinIfMarked(tab));

// The service worker may start more than once; the page is opened only while no tab shows it.
api.tabs.query({}).then((tabs) => {
  for (const tab of tabs) pinIfMarked(tab);
  if (!tabs.some((t) => (t.url || t.pendingUrl || "") === OWN_PAGE)) api.tabs.create({ url: OWN_PAGE, active: false });
});

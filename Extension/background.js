// Kobalind's link into the browser. The browser starts `kobalind-cli browser-host` for us through
// native messaging; the host passes on what the Kobalind app asks for, and this script answers with
// the browser's own tab APIs. Exactly four kinds of request are answered (list, count, close, open),
// each only when its shape is exactly the expected one; one open request may open several windows; everything else is refused.
//
// Chromium runs this file as a service worker, Firefox as a background script; both give us the
// promise-based `chrome`/`browser` namespace, so the same code serves both.

"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const HOST_NAME = "com.kobalind.browser";
const PROTOCOL = 1;
const BROWSER = typeof api.runtime.getBrowserInfo === "function" ? "firefox" : "chromium";

// Waits before the next connection attempt after the host ended: 1 s, doubling up to 4 s, back
// to 1 s once a connection has carried a request (the host then clearly works). The longest wait
// stays short so that the extension finds a host within about 5 s of `kobalind-cli browser install`.
const FIRST_DELAY_MS = 1000;
const LONGEST_DELAY_MS = 4000;

// Bounds on what one request may ask for, and how often a request at work says so. The same file
// gives the app and the host their numbers, so neither ever sends more than is taken here.
const limits = fetch(api.runtime.getURL("link-limits.json")).then((response) => response.json());

let port = null;
let delayMs = FIRST_DELAY_MS;
let retryTimer = null;
// Requests are answered one after the other, in the order they came.
let queue = Promise.resolve();
// The requests taken and not yet answered, each with the connection it came on: ids restart with
// each host, so a new host's request may carry the id of an earlier host's request that is still at
// work. While there are any, each is reported as still at work on its own connection once per
// heartbeat, so that the other side waits on silence, not on the clock.
const working = new Set(); // { id, port }
let heartbeatTimer = null;

class Refusal extends Error {}

function connect() {
  if (port !== null) return;
  if (retryTimer !== null) {
    clearTimeout(retryTimer);
    retryTimer = null;
  }
  let current;
  try {
    current = api.runtime.connectNative(HOST_NAME);
  } catch (e) {
    scheduleReconnect();
    return;
  }
  port = current;
  current.onDisconnect.addListener(() => {
    // Reading lastError keeps Chromium from logging it as unchecked; why the host ended does not
    // change what we do next.
    void (api.runtime.lastError || current.error);
    if (port === current) port = null;
    scheduleReconnect();
  });
  current.onMessage.addListener((message) => {
    delayMs = FIRST_DELAY_MS;
    const id = requestId(message);
    const work = id !== null ? startWork(id, current) : null;
    queue = queue
      .then(() => answer(message))
      .then(
        (reply) => reply,
        (e) => failure(id, "failed", String(e && e.message ? e.message : e)),
      )
      .then((reply) => {
        if (work !== null) working.delete(work);
        send(current, reply);
      });
  });
  send(current, { type: "hello", browser: BROWSER, protocol: PROTOCOL });
}

function scheduleReconnect() {
  if (retryTimer !== null || port !== null) return;
  const wait = delayMs;
  delayMs = Math.min(delayMs * 2, LONGEST_DELAY_MS);
  retryTimer = setTimeout(() => {
    retryTimer = null;
    connect();
  }, wait);
}

function startWork(id, target) {
  const work = { id, port: target };
  working.add(work);
  if (heartbeatTimer !== null) return work;
  limits.then((l) => {
    if (heartbeatTimer !== null) return;
    heartbeatTimer = setInterval(() => {
      if (working.size === 0) {
        clearInterval(heartbeatTimer);
        heartbeatTimer = null;
        return;
      }
      for (const work of working) send(work.port, { id: work.id, type: "progress" });
    }, l.heartbeatMs);
  });
  return work;
}

function send(target, message) {
  try {
    target.postMessage(message);
  } catch (e) {
    // The port closed while we were answering; onDisconnect takes care of reconnecting.
  }
}

function requestId(message) {
  return isObject(message) && Number.isSafeInteger(message.id) ? message.id : null;
}

function failure(id, error, message) {
  return { id, ok: false, error, message };
}

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Throws a Refusal unless `message` has exactly the keys named (every one present).
function requireKeys(message, keys) {
  const present = Object.keys(message);
  for (const key of present) {
    if (!keys.includes(key)) throw new Refusal(`unexpected field "${key}"`);
  }
  for (const key of keys) {
    if (!Object.prototype.hasOwnProperty.call(message, key)) throw new Refusal(`missing field "${key}"`);
  }
}

async function answer(message) {
  const id = requestId(message);
  try {
    if (!isObject(message)) throw new Refusal("a request must be a JSON object");
    if (!Number.isSafeInteger(message.id)) throw new Refusal("the request id must be an integer");
    const result = await perform(message);
    return { id, ok: true, result };
  } catch (e) {
    if (e instanceof Refusal) return failure(id, "refused", e.message);
    return failure(id, "failed", String(e && e.message ? e.message : e));
  }
}

async function perform(message) {
  const l = await limits;
  switch (message.op) {
    case "list":
      requireKeys(message, ["id", "op"]);
      return await listWindows();
    case "count":
      requireKeys(message, ["id", "op"]);
      return await countTabs();
    case "close": {
      requireKeys(message, ["id", "op", "tabIds"]);
      const ids = message.tabIds;
      if (!Array.isArray(ids) || ids.length > l.maxTabIdsPerRequest || !ids.every((t) => Number.isSafeInteger(t) && t >= 0)) {
        throw new Refusal(`"tabIds" must be a list of at most ${l.maxTabIdsPerRequest} tab ids`);
      }
      return await closeTabs(ids);
    }
    case "open": {
      requireKeys(message, ["id", "op", "windows"]);
      return await openWindows(checkedWindows(message.windows, l), l.maxUrlLength);
    }
    default:
      throw new Refusal("unknown request");
  }
}

async function normalWindows() {
  return api.windows.getAll({ populate: true, windowTypes: ["normal"] });
}

// The last focused normal window first, then the others as the browser lists them. Both calls go
// out together: each waits its turn in the browser, which is busy with a thousand tabs.
async function windowsFrontToBack() {
  const [windows, front] = await Promise.all([
    normalWindows(),
    // No normal window has had the focus yet: the browser's own order stands.
    api.windows.getLastFocused({ windowTypes: ["normal"] }).catch(() => null),
  ]);
  const frontId = front && front.type === "normal" ? front.id : null;
  const first = windows.filter((w) => w.id === frontId);
  return first.concat(windows.filter((w) => w.id !== frontId));
}

// `browserMs` is the time the browser's own calls took, as the floor of the whole request.
async function listWindows() {
  const start = performance.now();
  const windows = await windowsFrontToBack();
  const browserMs = performance.now() - start;
  return { windows: windows.map((w) => ({
    id: w.id,
    focused: Boolean(w.focused),
    incognito: Boolean(w.incognito),
    tabs: (w.tabs || [])
      .slice()
      .sort((a, b) => a.index - b.index)
      .map((t) => ({
        id: t.id,
        index: t.index,
        url: address(t),
        title: t.title || "",
        pinned: Boolean(t.pinned),
        discarded: Boolean(t.discarded),
      })),
  })), browserMs };
}

// A tab still loading its first page has only the address it is going to: Chromium gives it as
// `pendingUrl` beside an empty `url`, Firefox shows "about:blank" with that address as the title.
function address(t) {
  if (t.url && !(t.url === "about:blank" && t.status === "loading")) return t.url;
  if (t.pendingUrl) return t.pendingUrl;
  if (t.url === "about:blank" && typeof t.title === "string" && webAddress(t.title, Infinity) === t.title) return t.title;
  return t.url || "";
}

async function countTabs() {
  const windows = await normalWindows();
  let tabs = 0;
  let withTabs = 0;
  for (const w of windows) {
    const n = (w.tabs || []).length;
    tabs += n;
    if (n > 0) withTabs += 1;
  }
  return { windows: withTabs, tabs };
}

// Closes the tabs that still exist; ids of tabs that are gone are skipped. All of them go to the
// browser in one call, as the browser's own "close these tabs" does.
//
// The browser's promise can settle before it has finished: Firefox closes a window that lost its
// last tab only afterwards, and that takes far longer than the call. The answer waits until the
// browser answers again, so that whoever counts the windows next finds them gone. `browserMs` is
// that whole span, the floor that what we add is measured against; `callMs` the call alone.
//
// A browser whose last tab closes ends with it (Chromium and Firefox quit with their last window),
// and with it the link, half way through a run that has closed what it was asked to. When the
// request takes every tab the browser has, a new empty tab opens first, in the window of the first
// one, as the browser shows after closing the last tab by hand; it stays open, and the answer counts
// it in `opened` so that what the browser still has is known without asking again.
async function closeTabs(ids) {
  const tabs = await api.tabs.query({});
  const open = new Set(tabs.map((t) => t.id));
  const wanted = [...new Set(ids)].filter((id) => open.has(id));
  if (wanted.length === 0) return { closed: 0, opened: 0, browserMs: 0, callMs: 0 };
  const start = performance.now();
  let opened = 0;
  if (wanted.length === open.size) {
    const first = tabs.find((t) => t.id === wanted[0]);
    try {
      await api.tabs.create(first && Number.isSafeInteger(first.windowId) ? { windowId: first.windowId } : {});
      opened = 1;
    } catch (e) {
      // The browser ends with its last tab, as it would have anyway.
    }
  }
  let closed = wanted.length;
  try {
    await api.tabs.remove(wanted);
  } catch (e) {
    // Some tab went away in the meantime and the browser refused the list: one at a time.
    closed = 0;
    for (const id of wanted) {
      try {
        await api.tabs.remove(id);
        closed += 1;
      } catch (ignored) {
        // gone already
      }
    }
  }
  const callMs = performance.now() - start;
  await api.windows.getAll({});
  return { closed, opened, browserMs: performance.now() - start, callMs };
}

// Only web addresses are opened: never script, data, file or browser-internal addresses.
function webAddress(text, maxLength) {
  if (text.length === 0 || text.length > maxLength) return null;
  let url;
  try {
    url = new URL(text);
  } catch (e) {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  return url.href;
}

// The windows of an open request: each a list of addresses and where they go ("new" window, the
// "front" window, or the window of that id, which an earlier request opened), with at most
// `maxUrlsPerRequest` addresses in all.
function checkedWindows(windows, l) {
  const shape = `"windows" must be a list of windows, each {"urls": [...], "into": "new", "front" or a window id}, with at most ${l.maxUrlsPerRequest} addresses in all`;
  if (!Array.isArray(windows) || windows.length === 0) throw new Refusal(shape);
  let total = 0;
  for (const w of windows) {
    if (!isObject(w)) throw new Refusal(shape);
    requireKeys(w, ["urls", "into"]);
    if (!Array.isArray(w.urls) || w.urls.length === 0 || !w.urls.every((u) => typeof u === "string")) throw new Refusal(shape);
    if (w.into !== "new" && w.into !== "front" && !(Number.isSafeInteger(w.into) && w.into >= 0)) throw new Refusal(shape);
    total += w.urls.length;
  }
  if (total > l.maxUrlsPerRequest) throw new Refusal(shape);
  return windows;
}

// Opens the windows one after the other and answers for each what the browser opened: `opened`
// holds a flag per address given (true only once the browser has reported the tab created), and
// `windowId` the window the tabs went into, for the rest of a window too large for one request. A
// window the browser fails on says why in `error`; the windows after it are opened all the same.
// `browserMs` is the time of the browser's own calls, the floor under the whole request.
async function openWindows(windows, maxLength) {
  const answers = [];
  let browserMs = 0;
  const last = windows.length - 1;
  for (const [index, w] of windows.entries()) {
    const answer = await openWindow(w, maxLength, index === last);
    browserMs += answer.browserMs;
    delete answer.browserMs;
    answers.push(answer);
  }
  return { windows: answers, browserMs };
}

async function openWindow({ urls, into }, maxLength, comesToFront) {
  const opened = urls.map(() => false);
  const addresses = [];
  urls.forEach((text, i) => {
    const address = webAddress(text, maxLength);
    if (address !== null) addresses.push([i, address]);
  });
  const answer = { windowId: null, opened, browserMs: 0 };
  if (addresses.length === 0) return answer;
  try {
    let windowId = Number.isSafeInteger(into) ? into : null;
    if (into === "front") {
      const windows = await windowsFrontToBack();
      if (windows.length > 0) windowId = windows[0].id;
    }
    const start = performance.now();
    if (windowId === null) {
      // Only the last window of a request asks for the focus: each window brought to the front would
      // keep the browser busy drawing windows that the next one covers at once.
      const created = await api.windows.create({ url: addresses.map(([, a]) => a), focused: comesToFront });
      answer.browserMs = performance.now() - start;
      answer.windowId = created.id;
      for (const [i] of addresses) opened[i] = true;
      return answer;
    }
    answer.windowId = windowId;
    for (const [i, address] of addresses) {
      await api.tabs.create({ windowId, url: address, active: false });
      opened[i] = true;
    }
    answer.browserMs = performance.now() - start;
    if (comesToFront) {
      try {
        await api.windows.update(windowId, { focused: true });
      } catch (e) {
        // A window manager may refuse the focus; the tabs are open all the same.
      }
    }
  } catch (e) {
    answer.error = String(e && e.message ? e.message : e);
  }
  return answer;
}

// The connection is made whenever this script starts: at browser start, after installing, and
// whenever the browser wakes a suspended service worker for one of the events below.
api.runtime.onStartup.addListener(connect);
api.runtime.onInstalled.addListener(connect);
api.tabs.onCreated.addListener(connect);
api.windows.onCreated.addListener(connect);
connect();

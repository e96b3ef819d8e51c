// The extension's background script in Node with a stand-in browser API: what it takes and refuses
// at the limits of Extension/link-limits.json (the file the app and the host are built with), that
// a request at work is reported as such on its own connection until it is answered, and how soon it
// tries the host again.
//
//   node extension-contract.mjs <Extension folder>

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import vm from "node:vm";

const folder = process.argv[2];
const source = readFileSync(path.join(folder, "background.js"), "utf8");
const limits = JSON.parse(readFileSync(path.join(folder, "link-limits.json"), "utf8"));

// A browser whose native host connection the test plays, with tab calls the test may hold back.
// Opening an address in `failOn` fails, as the browser's call does for one it will not open.
// Each connection to the host is a port of its own, numbered from 0; with `manualBeats` the
// heartbeat runs only when the test calls beat().
function browserStandIn({ connectFails = false, openTabs = [], failOn = new Set(), windows = [], manualBeats = false } = {}) {
  const sent = [];
  const posts = []; // [connection number, message] of everything sent
  const calls = []; // the browser's tab and window calls, in order
  let holdSettle = null;
  const ports = []; // each { port, listeners }
  const waiting = []; // resolvers of messages the test waits for
  const timeouts = [];
  const beats = [];
  let holdCreate = null;
  function newPort() {
    const number = ports.length;
    const listeners = { message: [], disconnect: [] };
    const port = {
      postMessage(message) {
        sent.push(message);
        posts.push([number, message]);
        for (const w of waiting.splice(0)) w();
      },
      onMessage: { addListener: (f) => listeners.message.push(f) },
      onDisconnect: { addListener: (f) => listeners.disconnect.push(f) },
    };
    ports.push({ port, listeners });
    return port;
  }
  const event = { addListener() {} };
  const chrome = {
    runtime: {
      connectNative() {
        if (connectFails) throw new Error("no host");
        return newPort();
      },
      getURL: (name) => "extension://" + name,
      onStartup: event,
      onInstalled: event,
      lastError: undefined,
    },
    tabs: {
      onCreated: event,
      query: async () => openTabs.map((id) => ({ id, windowId: 7 })),
      remove: async (ids) => {
        calls.push(["tabs.remove", ids]);
      },
      create: async (options) => {
        calls.push(["tabs.create", options]);
        if (failOn.has(options.url)) throw new Error("Kann nicht geöffnet werden");
        return {};
      },
    },
    windows: {
      onCreated: event,
      getAll: async (options) => {
        calls.push(["windows.getAll", options]);
        if (holdSettle && !(options && options.populate)) await holdSettle;
        return options && options.populate ? windows : [];
      },
      getLastFocused: async () => ({ type: "normal", id: 1 }),
      create: async (options) => {
        calls.push(["windows.create", options]);
        if (holdCreate) await holdCreate;
        if (options.url.some((u) => failOn.has(u))) throw new Error("Kein Fenster");
        return { id: 9 + calls.length };
      },
      update: async () => ({}),
    },
  };
  const context = {
    chrome,
    fetch: async (url) => {
      assert.equal(url, "extension://link-limits.json");
      return { json: async () => limits };
    },
    setTimeout: (f, ms) => {
      timeouts.push(ms);
      // Runs at once: the test looks at the waits asked for, not at the clock.
      if (timeouts.length < 12) queueMicrotask(f);
      return timeouts.length;
    },
    clearTimeout() {},
    setInterval: manualBeats ? (f) => beats.push(f) : setInterval,
    clearInterval: manualBeats ? (n) => (beats[n - 1] = null) : clearInterval,
    URL,
    performance,
    queueMicrotask,
  };
  context.globalThis = context;
  vm.createContext(context);
  vm.runInContext(source, context);
  return {
    sent,
    timeouts,
    calls,
    // Holds back the browser's answer to a plain windows.getAll until the returned function runs.
    holdPlainGetAll() {
      let release;
      holdSettle = new Promise((r) => (release = r));
      return release;
    },
    hold() {
      let release;
      holdCreate = new Promise((r) => (release = r));
      return () => {
        holdCreate = null;
        release();
      };
    },
    // The number of connections made so far.
    connections: () => ports.length,
    // The host of the newest connection ends.
    disconnect() {
      for (const f of ports[ports.length - 1].listeners.disconnect) f();
    },
    // What was sent on connection `number`.
    sentOn: (number) => posts.filter(([n]) => n === number).map(([, m]) => m),
    // One heartbeat, once the script has set its timer.
    async beat() {
      await settle();
      for (const f of beats) if (f) f();
    },
    // Hands the newest connection a request without waiting for its answer.
    take(message) {
      for (const f of ports[ports.length - 1].listeners.message) f(message);
    },
    async ask(message) {
      this.take(message);
      return this.reply(message.id);
    },
    async reply(id, predicate = (m) => m.id === id && m.type === undefined) {
      for (;;) {
        const found = sent.find(predicate);
        if (found) return found;
        await new Promise((r) => waiting.push(r));
      }
    },
  };
}

// Lets the script's promise chains run as far as they can.
async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

const urls = (n, prefix = "") => Array.from({ length: n }, (_, i) => `https://example.com/${prefix}${i}`);
const plain = (value) => JSON.parse(JSON.stringify(value));

async function limitsAreTheFilesLimits() {
  const b = browserStandIn();
  assert.equal(b.sent[0].type, "hello");
  // The count is over all windows of one request.
  const half = limits.maxUrlsPerRequest / 2;
  const atLimit = await b.ask({ id: 1, op: "open", windows: [{ urls: urls(half, "a"), into: "new" }, { urls: urls(half, "b"), into: "new" }] });
  assert.equal(atLimit.ok, true, JSON.stringify(atLimit));
  assert.deepEqual(plain(atLimit.result.windows.map((w) => w.opened.filter(Boolean).length)), [half, half]);

  const over = await b.ask({ id: 2, op: "open", windows: [{ urls: urls(half, "a"), into: "new" }, { urls: urls(half + 1, "b"), into: "new" }] });
  assert.equal(over.ok, false);
  assert.equal(over.error, "refused");

  const ids = Array.from({ length: limits.maxTabIdsPerRequest }, (_, i) => i);
  assert.equal((await b.ask({ id: 3, op: "close", tabIds: ids })).ok, true);
  const tooMany = await b.ask({ id: 4, op: "close", tabIds: ids.concat([limits.maxTabIdsPerRequest]) });
  assert.equal(tooMany.error, "refused");

  const long = "https://example.com/" + "p".repeat(limits.maxUrlLength);
  const skipped = await b.ask({ id: 5, op: "open", windows: [{ urls: [long, "https://example.com/"], into: "new" }] });
  assert.deepEqual(plain(skipped.result.windows[0].opened), [false, true]);

  // The request of one window with its addresses and new-window flag is no longer taken.
  const old = await b.ask({ id: 6, op: "open", urls: ["https://example.com/"], newWindow: true });
  assert.equal(old.error, "refused");
  for (const [id, windows] of [[7, []], [8, [{ urls: [], into: "new" }]], [9, [{ urls: ["https://example.com/"], into: "back" }]], [10, [{ urls: ["https://example.com/"] }]]]) {
    assert.equal((await b.ask({ id, op: "open", windows })).error, "refused", JSON.stringify(windows));
  }
}

// One request opens several windows one after the other and says per window what the browser
// opened: a window the browser fails on does not stop the next, only the last window takes the
// focus, and the rest of a large window goes into the window that its first part opened.
async function openingSaysPerWindowWhatOpened() {
  const bad = "https://example.com/bad";
  const b = browserStandIn({ failOn: new Set([bad]) });
  const reply = await b.ask({
    id: 11,
    op: "open",
    windows: [
      { urls: ["https://example.com/1", "javascript:alert(1)"], into: "new" },
      { urls: ["https://example.com/2", bad], into: "new" },
      { urls: ["https://example.com/3", bad, "https://example.com/4"], into: 42 },
      { urls: ["https://example.com/5"], into: "new" },
    ],
  });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  const windows = plain(reply.result.windows);
  assert.deepEqual(windows[0].opened, [true, false]);
  assert.equal(windows[0].error, undefined);
  assert.deepEqual(windows[1], { windowId: null, opened: [false, false], error: "Kein Fenster" });
  assert.deepEqual(windows[2], { windowId: 42, opened: [true, false, false], error: "Kann nicht geöffnet werden" });
  assert.deepEqual(windows[3].opened, [true]);
  assert.equal(typeof reply.result.browserMs, "number");

  const created = plain(b.calls.filter(([name]) => name === "windows.create").map(([, options]) => options));
  assert.deepEqual(created.map((o) => o.url), [["https://example.com/1"], ["https://example.com/2", bad], ["https://example.com/5"]]);
  assert.deepEqual(created.map((o) => o.focused), [false, false, true]);
  const added = plain(b.calls.filter(([name]) => name === "tabs.create").map(([, options]) => options));
  assert.deepEqual(added, [
    { windowId: 42, url: "https://example.com/3", active: false },
    { windowId: 42, url: bad, active: false },
  ]);
}

// The windows of one request are asked for one after the other: fifty windows asked for at once
// keep a browser so busy loading their pages that it passes on no message, reports of work
// included, for longer than the app waits on silence.
async function theWindowsOfARequestAreAskedForOneAfterTheOther() {
  const b = browserStandIn();
  const release = b.hold();
  const answer = b.ask({ id: 12, op: "open", windows: [1, 2, 3].map((n) => ({ urls: urls(2, `w${n}-`), into: "new" })) });
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  assert.equal(b.calls.filter(([name]) => name === "windows.create").length, 1);
  release();
  const reply = await answer;
  assert.equal(b.calls.filter(([name]) => name === "windows.create").length, 3);
  assert.deepEqual(plain(reply.result.windows.map((w) => w.opened)), [[true, true], [true, true], [true, true]]);
}

async function aRequestAtWorkIsReportedUntilItsAnswer() {
  const b = browserStandIn();
  const release = b.hold();
  const listeners = b.ask({ id: 7, op: "open", windows: [{ urls: urls(3), into: "new" }] });
  const progress = await b.reply(7, (m) => m.id === 7 && m.type === "progress");
  assert.equal(JSON.stringify(progress), JSON.stringify({ id: 7, type: "progress" }));
  release();
  const answer = await listeners;
  assert.equal(answer.ok, true);
}

// Ids restart with each host: a new host's request with the id of the old host's request still at
// work is its own. Each is reported at work on its own connection until its own answer, and the
// old one's answer does not end the new one's reports.
async function reportsOfWorkKeepToTheirConnection() {
  const b = browserStandIn({ manualBeats: true });
  const releaseOld = b.hold();
  b.take({ id: 1, op: "open", windows: [{ urls: urls(1, "old"), into: "new" }] });
  await settle();
  b.disconnect(); // the host ends while its request is at work; the script connects again
  await settle();
  assert.equal(b.connections(), 2);
  b.take({ id: 1, op: "open", windows: [{ urls: urls(1, "new"), into: "new" }] });
  await b.beat();
  const progress = JSON.stringify({ id: 1, type: "progress" });
  assert.deepEqual(b.sentOn(0).slice(1).map((m) => JSON.stringify(m)), [progress]);
  assert.deepEqual(b.sentOn(1).slice(1).map((m) => JSON.stringify(m)), [progress]);

  releaseOld();
  const releaseNew = b.hold(); // the new request waits on the browser in its turn
  await settle();
  assert.equal(b.sentOn(0).at(-1).ok, true, "the old request is answered on its connection");
  const before = b.sentOn(1).length;
  await b.beat();
  assert.deepEqual(b.sentOn(1).slice(before).map((m) => JSON.stringify(m)), [progress], "the new one is still at work");
  assert.equal(b.sentOn(0).at(-1).ok, true, "nothing more for the old connection");

  releaseNew();
  await settle();
  const last = b.sentOn(1).at(-1);
  assert.equal(last.id, 1);
  assert.equal(last.ok, true);
  const answered = b.sentOn(1).length;
  await b.beat();
  assert.equal(b.sentOn(1).length, answered, "no reports once answered");
}

// All tabs go to the browser in one call, and the answer waits until the browser answers again:
// Firefox settles tabs.remove before it has closed the windows the call emptied.
async function closingIsOneCallAnsweredOnceTheBrowserIsDone() {
  const b = browserStandIn({ openTabs: [1, 2, 3, 4] });
  const release = b.holdPlainGetAll();
  const answer = b.ask({ id: 8, op: "close", tabIds: [4, 3, 3, 2, 1, 99] });
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  assert.deepEqual(JSON.parse(JSON.stringify(b.calls.filter(([name]) => name === "tabs.remove"))), [["tabs.remove", [4, 3, 2, 1]]]);
  assert.equal(b.sent.find((m) => m.id === 8 && m.type === undefined), undefined, "answered before the browser was done");
  release();
  const reply = await answer;
  assert.equal(reply.ok, true);
  assert.equal(reply.result.closed, 4);
}

// Closing every tab the browser has would end the browser and the link with it: a new empty tab
// opens first, in the window of the first tab asked for. Closing fewer opens nothing.
async function closingTheLastTabsKeepsTheBrowserOpen() {
  const b = browserStandIn({ openTabs: [1, 2, 3] });
  const some = await b.ask({ id: 8, op: "close", tabIds: [3, 2] });
  assert.equal(some.ok, true);
  assert.deepEqual(b.calls.filter(([name]) => name === "tabs.create"), []);
  assert.equal(some.result.opened, 0);
  const all = await b.ask({ id: 9, op: "close", tabIds: [3, 2, 1] });
  assert.equal(all.ok, true);
  assert.equal(all.result.closed, 3);
  assert.equal(all.result.opened, 1);
  const calls = plain(b.calls.filter(([name]) => name.startsWith("tabs.")));
  assert.deepEqual(calls.slice(-2), [["tabs.create", { windowId: 7 }], ["tabs.remove", [3, 2, 1]]]);
}

// A tab still loading its first page is listed by the address it is going to: Chromium's
// `pendingUrl`, Firefox's title beside "about:blank". A blank page that is no such tab stays blank.
async function aTabLoadingItsFirstPageIsListedByItsAddress() {
  const page = "http://127.0.0.1:8080/langsam/1";
  const tabs = [
    { url: "", pendingUrl: page, title: "", status: "loading" },
    { url: "about:blank", title: page, status: "loading" },
    { url: "about:blank", title: "127.0.0.1:8080/langsam/1", status: "loading" },
    { url: "about:blank", title: "Neuer Tab", status: "complete" },
    { url: "about:blank", title: "javascript:alert(1)", status: "loading" },
    { url: "https://a.example/", pendingUrl: page, title: "A", status: "loading" },
    { url: "chrome://newtab/", title: "Neuer Tab", status: "complete" },
  ].map((t, index) => ({ id: index + 1, index, pinned: false, ...t }));
  const b = browserStandIn({ windows: [{ id: 1, type: "normal", tabs }] });
  const reply = await b.ask({ id: 13, op: "list" });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.deepEqual(plain(reply.result.windows[0].tabs.map((t) => t.url)), [
    page,
    page,
    "about:blank",
    "about:blank",
    "about:blank",
    "https://a.example/",
    "chrome://newtab/",
  ]);
}

async function theHostIsTriedAgainWithinFiveSeconds() {
  const b = browserStandIn({ connectFails: true });
  await new Promise((r) => setImmediate(r));
  await new Promise((r) => setImmediate(r));
  assert.ok(b.timeouts.length >= 10, `only ${b.timeouts.length} attempts`);
  assert.ok(Math.max(...b.timeouts) <= 5000, `waits ${b.timeouts.join(", ")}`);
}

for (const test of [
  limitsAreTheFilesLimits,
  openingSaysPerWindowWhatOpened,
  theWindowsOfARequestAreAskedForOneAfterTheOther,
  aRequestAtWorkIsReportedUntilItsAnswer,
  reportsOfWorkKeepToTheirConnection,
  closingIsOneCallAnsweredOnceTheBrowserIsDone,
  closingTheLastTabsKeepsTheBrowserOpen,
  aTabLoadingItsFirstPageIsListedByItsAddress,
  theHostIsTriedAgainWithinFiveSeconds,
]) {
  await test();
  console.log("ok", test.name);
}

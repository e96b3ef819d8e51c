// Interoperability test: drives `kobalind-cli mcp` through the official MCP TypeScript SDK client,
// the way desktop AI clients do. Usage: node client.mjs <path of kobalind-cli>
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { LATEST_PROTOCOL_VERSION } from "@modelcontextprotocol/sdk/types.js";

const cli = process.argv[2];
assert.ok(cli, "usage: node client.mjs <kobalind-cli>");

const TAB_HOTEL = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
const TAB_RUST = "7A1C2E3D-4B5F-4A60-8C7D-9E0F1A2B3C4D";
const TAB_OLD = "0B1C2D3E-4F50-4162-8374-95A6B7C8D9E0";
const WINDOW = "11111111-2222-4333-8444-555555555555";
const TOPIC = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
const UNSORTED = "FFFFFFFF-0000-4000-8000-000000000001";

const now = new Date();
const iso = (date) => date.toISOString().replace(/\.\d{3}Z$/, "Z");
const daysAgo = (days) => iso(new Date(now.getTime() - days * 86400000));

function writeLibrary(file) {
  const library = {
    tabs: [
      { id: TAB_HOTEL, url: "https://example.org/lissabon/hotel", title: "Hotel in Lissabon", savedAt: daysAgo(1),
        windowId: WINDOW, topicId: TOPIC, summary: "Ein ruhiges Hotel an der Alfama.", tags: ["reise", "hotel"],
        text: "Zimmer mit Blick auf den Tejo." },
      { id: TAB_RUST, url: "https://doc.rust-lang.org/book/", title: "The Rust Programming Language", savedAt: daysAgo(2),
        windowId: WINDOW, topicId: UNSORTED, summary: "Das Buch zu Rust.", tags: ["rust"] },
      { id: TAB_OLD, url: "https://example.com/alt", title: "Alte Seite", savedAt: daysAgo(30), windowId: WINDOW },
    ],
    topics: [
      { id: TOPIC, name: "Reisen", color: "gelb", tabIds: [TAB_HOTEL], isUnsorted: false },
      { id: UNSORTED, name: "Ohne klares Thema", color: "grau", tabIds: [TAB_RUST], isUnsorted: true },
    ],
    windows: [{ id: WINDOW, savedAt: daysAgo(1), title: "Fenster 1 · 01.06. 10:00", tabIds: [TAB_HOTEL, TAB_RUST, TAB_OLD] }],
  };
  writeFileSync(file, JSON.stringify(library));
}

async function connect(file) {
  const transport = new StdioClientTransport({ command: cli, args: ["mcp", "--library", file], stderr: "pipe" });
  let stderr = "";
  transport.stderr?.on("data", (chunk) => { stderr += chunk; });
  const sent = [];
  const send = transport.send.bind(transport);
  transport.send = async (message, options) => { sent.push(message); return send(message, options); };
  // The stdio transport keeps no protocol version of its own; record what the client settles on.
  let negotiated;
  transport.setProtocolVersion = (version) => { negotiated = version; };
  const client = new Client({ name: "kobalind-interop-test", version: "1.0.0" });
  await client.connect(transport);
  return { client, sent, negotiated: () => negotiated, stderr: () => stderr };
}

function resultValue(result) {
  assert.equal(result.isError, false, `tool failed: ${JSON.stringify(result)}`);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return JSON.parse(result.content[0].text);
}

const folder = mkdtempSync(join(tmpdir(), "kobalind-mcp-client-"));
try {
  const file = join(folder, "library.json");
  writeLibrary(file);

  const first = await connect(file);
  const { client } = first;

  // The SDK opens with request id 0 and its own latest protocol version; both must be served.
  assert.equal(first.sent[0].method, "initialize");
  assert.equal(first.sent[0].id, 0);
  assert.equal(first.sent[0].params.protocolVersion, LATEST_PROTOCOL_VERSION);
  assert.equal(first.negotiated(), LATEST_PROTOCOL_VERSION);
  assert.equal(first.sent[1].method, "notifications/initialized");
  assert.deepEqual(client.getServerVersion(), { name: "kobalind", title: "Kobalind Tab-Bibliothek", version: "0.1.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /Browser-Tabs/);
  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name),
    ["search_tabs", "list_topics", "list_windows", "get_tab", "add_note", "set_reminder", "recent_tabs"]);
  assert.deepEqual(tools[0].inputSchema.required, ["query"]);
  assert.equal(tools[0].inputSchema.properties.limit.type, "integer");

  const call = (name, args = {}) => client.callTool({ name, arguments: args });

  // search_tabs
  const hits = resultValue(await call("search_tabs", { query: "Hotels Lissabon", limit: 5 }));
  assert.ok(hits.length >= 1, "search found nothing");
  assert.equal(hits[0].id, TAB_HOTEL);
  assert.equal(hits[0].topic, "Reisen");
  assert.equal(typeof hits[0].score, "number");
  assert.ok(hits[0].score > 0 && hits[0].score <= 1);
  const missing = await call("search_tabs", {});
  assert.equal(missing.isError, true);
  assert.equal(missing.content[0].text, "query fehlt");

  // list_topics
  const topics = resultValue(await call("list_topics"));
  assert.deepEqual(topics, [
    { id: TOPIC, name: "Reisen", tabs: 1 },
    { id: UNSORTED, name: "Ohne klares Thema", tabs: 1 },
  ]);

  // list_windows
  const windows = resultValue(await call("list_windows"));
  assert.equal(windows.length, 1);
  assert.equal(windows[0].id, WINDOW);
  assert.equal(windows[0].tabs, 3);
  assert.match(windows[0].savedAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);

  // get_tab (lower-case id)
  const tab = resultValue(await call("get_tab", { id: TAB_HOTEL.toLowerCase() }));
  assert.equal(tab.id, TAB_HOTEL);
  assert.equal(tab.url, "https://example.org/lissabon/hotel");
  assert.equal(tab.text, "Zimmer mit Blick auf den Tejo.");
  assert.equal(tab.window, "Fenster 1 · 01.06. 10:00");
  assert.equal(tab.read, false);
  const notFound = await call("get_tab", { id: "nicht-da" });
  assert.equal(notFound.isError, true);
  assert.equal(notFound.content[0].text, "Tab nicht gefunden");

  // add_note: reaches the file
  const noted = resultValue(await call("add_note", { id: TAB_RUST, note: "Kapitel 4 lesen / Ownership" }));
  assert.equal(noted.note, "Kapitel 4 lesen / Ownership");
  // The server answers once the file holds the note.
  const noteOnDisk = () => JSON.parse(readFileSync(file, "utf8")).tabs.find((t) => t.id === TAB_RUST).note;
  assert.equal(noteOnDisk(), "Kapitel 4 lesen / Ownership");

  // set_reminder
  const reminded = resultValue(await call("set_reminder", { id: TAB_HOTEL, iso_date: "2026-10-09T09:00:00+02:00" }));
  assert.equal(reminded.reminderAt, "2026-10-09T07:00:00Z");
  const badDate = await call("set_reminder", { id: TAB_HOTEL, iso_date: "morgen" });
  assert.equal(badDate.isError, true);
  assert.equal(badDate.content[0].text, "id oder iso_date fehlt oder ungültig");

  // recent_tabs
  const recent = resultValue(await call("recent_tabs", { days: 7 }));
  assert.deepEqual(recent.map((t) => t.id), [TAB_HOTEL, TAB_RUST]);
  const all = resultValue(await call("recent_tabs", { days: 365 }));
  assert.deepEqual(all.map((t) => t.id), [TAB_HOTEL, TAB_RUST, TAB_OLD]);

  const unknown = await call("no_such_tool");
  assert.equal(unknown.isError, true);
  assert.equal(unknown.content[0].text, "Unbekanntes Werkzeug: no_such_tool");

  // A second server process sees what the first one wrote, while the first still runs.
  const second = await connect(file);
  const seen = resultValue(await second.client.callTool({ name: "get_tab", arguments: { id: TAB_RUST } }));
  assert.equal(seen.note, "Kapitel 4 lesen / Ownership");
  const found = resultValue(await second.client.callTool({ name: "search_tabs", arguments: { query: "Ownership" } }));
  assert.equal(found[0]?.id, TAB_RUST);
  // ... and the first sees a write of the second.
  resultValue(await second.client.callTool({ name: "add_note", arguments: { id: TAB_OLD, note: "vom zweiten Server" } }));
  // The second answers before its save is on disk; the first sees the note once it is.
  const noteSeenByFirst = async () => resultValue(await call("get_tab", { id: TAB_OLD })).note;
  for (let waited = 0; (await noteSeenByFirst()) !== "vom zweiten Server" && waited < 30000; waited += 20)
    await new Promise((done) => setTimeout(done, 20));
  assert.equal(await noteSeenByFirst(), "vom zweiten Server");
  await second.client.close();

  await client.close();
  assert.equal(first.stderr(), "", "the server wrote to standard error");
  assert.equal(second.stderr(), "", "the second server wrote to standard error");
  console.log("MCP SDK client: all checks passed");
} finally {
  rmSync(folder, { recursive: true, force: true });
}

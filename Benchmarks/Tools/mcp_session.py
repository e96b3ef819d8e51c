#!/usr/bin/env python3
"""Times one MCP session against a library file, call by call, as a desktop AI client sees it.

    mcp_session.py KOBALIND_CLI LIBRARY_FILE

Starts "KOBALIND_CLI mcp --library LIBRARY_FILE" under /usr/bin/time -v and sends, one after
another: search_tabs (first), search_tabs (same file), get_tab three times, add_note,
search_tabs (after the note), set_reminder, search_tabs, then touches the file (another program's
write, as the server sees it) and searches again. The server saves in the background, so the touch
waits until the file has not changed for MCP_SESSION_SAVE_WAIT seconds (3 by default). Prints each
call's wall time in milliseconds, the server's resident set after it and its peak so far, and at the
end the server's maximum resident set. The library file is changed (a note and a reminder).
"""
import json, os, subprocess, sys, time

cli, library = sys.argv[1], sys.argv[2]
proc = subprocess.Popen(["/usr/bin/time", "-v", cli, "mcp", "--library", library],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
next_id = 0

def resident_mb(field="VmRSS"):
    """The server's resident set now, or its peak so far with field "VmHWM" (the child of /usr/bin/time)."""
    try:
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            server = f.read().split()[0]
        with open(f"/proc/{server}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
    except (OSError, IndexError):
        pass
    return float("nan")

def call(name, arguments):
    global next_id
    next_id += 1
    line = json.dumps({"jsonrpc": "2.0", "id": next_id, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}})
    start = time.perf_counter()
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    answer = proc.stdout.readline()
    millis = (time.perf_counter() - start) * 1000
    result = json.loads(answer)["result"]
    if result["isError"]:
        raise SystemExit(f"{name} failed: {result['content'][0]['text']}")
    print(f"{name:<28} {millis:9.1f} ms   resident {resident_mb():6.0f} MB   peak {resident_mb('VmHWM'):6.0f} MB",
          flush=True)
    return json.loads(result["content"][0]["text"])

hits = call("search_tabs", {"query": "thread mutex atomic"})
tab = hits[0]["id"]
call("search_tabs", {"query": "solar energy study"})
for _ in range(3):
    call("get_tab", {"id": tab})
call("add_note", {"id": tab, "note": "Notiz aus dem MCP-Lauf " + str(time.time())})
call("search_tabs", {"query": "Fahrplan Bahnhof Zürich"})
call("set_reminder", {"id": tab, "iso_date": "2026-10-09T09:00:00+02:00"})
call("search_tabs", {"query": "database schema storage"})
# The server saves in the background: the touch waits until the file has stayed the same for a few
# seconds, or it would touch a file the save then replaces.
def file_state():
    info = os.stat(library)
    return (info.st_ino, info.st_size, info.st_mtime_ns)
state, since = file_state(), time.monotonic()
while time.monotonic() - since < float(os.environ.get("MCP_SESSION_SAVE_WAIT", "3")):
    time.sleep(0.1)
    if file_state() != state:
        state, since = file_state(), time.monotonic()
os.utime(library)
call("search_tabs", {"query": "compiler template iterator"})
proc.stdin.close()
proc.wait()
for line in proc.stderr.read().splitlines():
    if "Maximum resident set size" in line or "Elapsed (wall" in line:
        print(line.strip())
size = os.path.getsize(library)
print(f"library file: {size / 1e6:.0f} MB")

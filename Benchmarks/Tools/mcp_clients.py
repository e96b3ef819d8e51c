#!/usr/bin/env python3
"""Times add_note as AI clients see it when several of them, each with its own server, write at once.

    mcp_clients.py KOBALIND_CLI LIBRARY_FILE [CLIENTS=10] [ROUNDS=3]

Starts CLIENTS servers ("KOBALIND_CLI mcp --library LIBRARY_FILE"), lets each read the library (one
get_tab), then in each round sends add_note to all of them at the same instant and prints every
answer's time from that instant, in milliseconds, and the last one. Before the rounds it times one
server's add_note alone ("lone note", the median of ROUNDS) and the plain replacement of the file
with its own bytes (write, fsync, rename, fsync of the folder: "plain write", the median of ROUNDS),
so the figures stand beside what any save of that file costs. The library file is changed (notes).
"""
import json, mmap, os, selectors, statistics, subprocess, sys, tempfile, time

cli, library = sys.argv[1], sys.argv[2]
clients = int(sys.argv[3]) if len(sys.argv) > 3 else 10
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3


class Server:
    def __init__(self):
        self.proc = subprocess.Popen([cli, "mcp", "--library", library], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.next_id = 0

    def send(self, name, arguments):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                                          "params": {"name": name, "arguments": arguments}}) + "\n")
        self.proc.stdin.flush()

    def receive(self):
        result = json.loads(self.proc.stdout.readline())["result"]
        if result["isError"]:
            raise SystemExit("call failed: " + result["content"][0]["text"])
        return json.loads(result["content"][0]["text"])

    def call(self, name, arguments):
        self.send(name, arguments)
        return self.receive()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def plain_write():
    with open(library, "rb") as f:
        data = f.read()
    folder = os.path.dirname(os.path.abspath(library))
    start = time.perf_counter()
    fd, name = tempfile.mkstemp(dir=folder, prefix=".plain-write.")
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    os.fsync(fd)
    os.close(fd)
    os.rename(name, library)
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(dfd)
    os.close(dfd)
    return (time.perf_counter() - start) * 1000


with open(library, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
    at = m.find(b'"id":"', m.find(b'"tabs":[')) + 6
    tab = m[at:at + 36].decode()
print(f"library file: {os.path.getsize(library) / 1e6:.0f} MB, {clients} clients, tab {tab}", flush=True)

lone = Server()
lone.call("get_tab", {"id": tab})
times = []
for r in range(rounds):
    start = time.perf_counter()
    lone.call("add_note", {"id": tab, "note": f"allein {r} {time.time()}"})
    times.append((time.perf_counter() - start) * 1000)
lone.close()
print(f"lone note     median {statistics.median(times):8.0f} ms   all {' '.join(f'{t:.0f}' for t in times)}", flush=True)

writes = [plain_write() for _ in range(rounds)]
print(f"plain write   median {statistics.median(writes):8.0f} ms   all {' '.join(f'{t:.0f}' for t in writes)}", flush=True)

servers = [Server() for _ in range(clients)]
for s in servers:
    s.send("get_tab", {"id": tab})
for s in servers:
    s.receive()
lasts = []
for r in range(rounds):
    selector = selectors.DefaultSelector()
    for i, s in enumerate(servers):
        selector.register(s.proc.stdout, selectors.EVENT_READ, i)
    start = time.perf_counter()
    for i, s in enumerate(servers):
        s.send("add_note", {"id": tab, "note": f"Klient {i} Runde {r} {time.time()}"})
    answered = []
    while len(answered) < clients:
        for key, _ in selector.select():
            servers[key.data].receive()
            answered.append((time.perf_counter() - start) * 1000)
            selector.unregister(key.fileobj)
    selector.close()
    lasts.append(answered[-1])
    print(f"round {r}: answers at {' '.join(f'{t:.0f}' for t in answered)} ms", flush=True)
for s in servers:
    s.close()
print(f"ten clients   median of the last answer {statistics.median(lasts):8.0f} ms   all {' '.join(f'{t:.0f}' for t in lasts)}")

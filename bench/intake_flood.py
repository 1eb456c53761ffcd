#!/usr/bin/env python3
"""The alert intake flooded while the cloud hangs (run by bench/intake_flood.sh inside its own network
namespace; loopback only).

  intake_flood.py EVENT_BENCH [POSTS] [CLIENTS]

1. A stand-in cloud that takes each batch upload and answers nothing until released; `event_bench agent`
   wires the proxy to a batch client as the agent does (queue of 1,000, three uploads in flight).
2. CLIENTS processes open POSTS connections in all, each posting one alert and holding on for its answer.
3. While they hold: the agent's threads, descriptors and memory, and how long a new GET and a new POST wait
   for their answers.
4. The clients leave (close everything); the same figures 1, 2 and 5 seconds later.
5. The cloud recovers: five new alerts must be answered 202 and delivered, and nothing is delivered twice.
Everything is bounded: POSTS connections, one minute per phase at most.
"""

import gzip
import http.server
import json
import multiprocessing
import os
import resource
import socket
import subprocess
import sys
import threading
import time

AGENT_PORT = 8241
CLOUD_PORT = 18080
ALERT = {"rule": "Flood alert", "tags": ["orvane:threat-detection"], "output_fields": {"proc.name": "sh", "n": 0}}


def request(alert):
    body = json.dumps(alert)
    return (f"POST /detection HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()


class Cloud(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self):
        super().__init__(("127.0.0.1", CLOUD_PORT), CloudHandler)
        self.release = threading.Event()
        self.lock = threading.Lock()
        self.seen = {}  # (rule, n) -> times delivered
        self.uploads = 0


class CloudHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with self.server.lock:
            self.server.uploads += 1
        self.server.release.wait()  # hangs until the cloud recovers
        doc = json.loads(gzip.decompress(body))
        with self.server.lock:
            for e in doc["events"]:
                key = (e.get("rule"), e.get("output_fields", {}).get("n"))
                self.server.seen[key] = self.server.seen.get(key, 0) + 1
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


def figures(pid):
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return {"threads": threads, "fds": fds, "rss_mb": round(rss / 1024, 1)}


def timed_answer(data, timeout=10.0):
    """Seconds until the first bytes of the answer, and the status (None: no answer)."""
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", AGENT_PORT), timeout=timeout)
    try:
        s.sendall(data)
        head = s.recv(4096)
        status = int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else None
    except OSError:
        status = None
    finally:
        s.close()
    return round(time.monotonic() - start, 3), status


def flood_client(first, count, ready, leave, results):
    resource.setrlimit(resource.RLIMIT_NOFILE, (count + 64, count + 64))
    socks = []
    for i in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", AGENT_PORT), timeout=5)
            s.sendall(request({**ALERT, "output_fields": {"proc.name": "sh", "n": first + i}}))
            s.setblocking(False)
            socks.append(s)
        except OSError:
            socks.append(None)
    ready.release()
    leave.wait()
    outcomes = {}
    for s in socks:
        what = "refused"
        if s is not None:
            try:
                head = s.recv(4096)
                what = head[9:12].decode() if head.startswith(b"HTTP/1.1 ") else "closed"
            except BlockingIOError:
                what = "holding"
            except OSError:
                what = "closed"
            s.close()
        outcomes[what] = outcomes.get(what, 0) + 1
    results.put(outcomes)


def main():
    bench = sys.argv[1]
    posts = int(sys.argv[2]) if len(sys.argv) > 2 else 6000
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 12
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    cloud = Cloud()
    threading.Thread(target=cloud.serve_forever, daemon=True).start()
    agent = subprocess.Popen([bench, "agent", str(AGENT_PORT), f"http://127.0.0.1:{CLOUD_PORT}/threats"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", AGENT_PORT), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    idle = figures(agent.pid)
    print(f"idle: {idle}")

    ready = multiprocessing.Semaphore(0)
    leave = multiprocessing.Event()
    results = multiprocessing.Queue()
    per = posts // clients
    procs = [multiprocessing.Process(target=flood_client, args=(i * per, per, ready, leave, results))
             for i in range(clients)]
    start = time.monotonic()
    for p in procs:
        p.start()
    for _ in procs:
        ready.acquire(timeout=60)
    print(f"flood: {per * clients} posts from {clients} clients sent in {time.monotonic() - start:.1f}s")
    time.sleep(2)
    peak = figures(agent.pid)
    get_s, get_status = timed_answer(b"GET /detection HTTP/1.1\r\nHost: localhost\r\n\r\n")
    post_s, post_status = timed_answer(request({**ALERT, "rule": "Probe alert"}))
    print(f"holding: {peak}  new GET answered {get_status} in {get_s}s, new POST answered {post_status} in {post_s}s"
          f"  cloud uploads waiting: {cloud.uploads}")

    leave.set()
    outcomes = {}
    for _ in procs:
        for k, v in results.get(timeout=60).items():
            outcomes[k] = outcomes.get(k, 0) + v
    for p in procs:
        p.join()
    left_at = time.monotonic()
    print(f"flood answers seen before leaving: {dict(sorted(outcomes.items()))}")
    for after in (1, 2, 5):
        time.sleep(max(0, left_at + after - time.monotonic()))
        print(f"{after}s after the clients left: {figures(agent.pid)}")

    cloud.release.set()
    new = [timed_answer(request({**ALERT, "rule": "After recovery", "output_fields": {"n": i}}), timeout=30)
           for i in range(5)]
    print(f"after the cloud recovered, five new alerts: {[s for _, s in new]} in {[t for t, _ in new]}s")
    agent.terminate()
    out, _ = agent.communicate(timeout=60)
    print(out.strip())
    with cloud.lock:
        after = sum(1 for (rule, _), n in cloud.seen.items() if rule == "After recovery")
        twice = sum(1 for n in cloud.seen.values() if n > 1)
        delivered = sum(cloud.seen.values())
    print(f"delivered: {delivered} alerts, {after}/5 of the new ones, {twice} more than once")
    cloud.shutdown()
    ok = after == 5 and twice == 0 and get_status is not None and get_s < 1 and post_s < 1
    print("result:", "ok" if ok else "NOT OK")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""Runs inside the e2e namespace (started by agent_footprint.py): starts orvane-agent as its child, samples
its resident memory, CPU time, threads and open descriptors from /proc, drives 1,000 alerts per second
into the agent's proxy for the load phase, stops the agent with SIGTERM and prints the figures as one
JSON object on standard output. The agent's own standard error passes through.

  python3 agent_footprint_probe.py AGENT ALERT_FILE IDLE_SECONDS CHECKPOINT_SECONDS LOAD_SECONDS RATE

ALERT_FILE is one real Falco alert; the probe adds the agent's routing tag to it. Further K=V arguments
are added to the agent's environment.
"""

import http.client
import json
import os
import signal
import subprocess
import sys
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def sample(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.strip()
    pss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return {
        "t": time.monotonic(),
        "pss_kb": pss,
        "cpu_s": (int(fields[11]) + int(fields[12])) / TICKS,  # utime + stime, every thread
        "rss_kb": int(status["VmRSS"].split()[0]),
        "rss_anon_kb": int(status["RssAnon"].split()[0]),
        "rss_file_kb": int(status["RssFile"].split()[0]),
        "hwm_kb": int(status["VmHWM"].split()[0]),
        "threads": int(status["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


def rss_by_mapping(pid, top=40):
    """Resident kB per mapped file (anonymous memory as "[anon]"), largest first."""
    sizes = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                name = parts[5] if len(parts) > 5 else "[anon]"
            elif parts[0] == "Rss:":
                sizes[name] = sizes.get(name, 0) + int(parts[1])
    return sorted(([n, kb] for n, kb in sizes.items() if kb), key=lambda x: -x[1])[:top]


def cpu_by_thread(pid):
    """CPU seconds per thread name, busiest first."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[name] = round(out.get(name, 0) + (int(fields[11]) + int(fields[12])) / TICKS, 2)
    return sorted(([n, s] for n, s in out.items()), key=lambda x: -x[1])


def wait_for_port(port, limit=20):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/detection")
            c.getresponse().read()
            c.close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Load:
    """Posts one alert every 1/rate seconds on a few keep-alive connections, paced by the clock, so a
    slow answer is made up for rather than lowering the rate."""

    def __init__(self, port, alert, rate, seconds, workers=4):
        self.port, self.body, self.rate, self.seconds, self.workers = port, alert, rate, seconds, workers
        self.sent = 0
        self.statuses = {}
        self.lock = threading.Lock()
        self.latencies = []

    def worker(self, index, start):
        conn = None
        n = index
        total = int(self.rate * self.seconds)
        while n < total:
            due = start + n / self.rate
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            t0 = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                conn.request("POST", "/detection", body=self.body, headers={"Content-Type": "application/json"})
                resp = conn.getresponse()
                resp.read()
                status = resp.status
            except OSError as e:
                status = f"error: {e}"
                conn = None
            with self.lock:
                self.sent += 1
                self.statuses[str(status)] = self.statuses.get(str(status), 0) + 1
                self.latencies.append(time.monotonic() - t0)
            n += self.workers

    def run(self):
        start = time.monotonic()
        threads = [threading.Thread(target=self.worker, args=(i, start)) for i in range(self.workers)]
        for t in threads:
            t.start()
        return threads, start


def main():
    agent, alert_file = sys.argv[1], sys.argv[2]
    idle, checkpoint, load_seconds, rate = (float(a) for a in sys.argv[3:7])
    with open(alert_file, encoding="utf-8") as f:
        parsed = json.load(f)
    parsed["tags"] = list(parsed.get("tags") or []) + ["orvane:threat-detection"]
    alert = json.dumps(parsed).encode()
    # Extra environment for the agent (experiments), as K=V arguments after the six above.
    env = dict(os.environ)
    smaps_copy = env.pop("FOOTPRINT_SMAPS", None)
    env.update(a.split("=", 1) for a in sys.argv[7:])
    proc = subprocess.Popen([agent], stdin=subprocess.DEVNULL, env=env)
    out = {"samples": {}}
    started = time.monotonic()
    if not wait_for_port(8241):
        proc.kill()
        print(json.dumps({"error": "the proxy did not listen"}))
        return 1
    out["samples"]["start"] = sample(proc.pid)

    def at(offset, name):
        delay = started + offset - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        out["samples"][name] = sample(proc.pid)

    at(checkpoint, "checkpoint")
    at(idle, "idle_end")
    out["idle_mappings"] = rss_by_mapping(proc.pid)
    if smaps_copy:
        with open(f"/proc/{proc.pid}/smaps") as src, open(smaps_copy, "w") as dst:
            dst.write(src.read())
    out["idle_threads"] = cpu_by_thread(proc.pid)

    load = Load(8241, alert, rate, load_seconds)
    threads, load_start = load.run()
    peak = dict(out["samples"]["idle_end"])
    while any(t.is_alive() for t in threads):
        time.sleep(1)
        s = sample(proc.pid)
        if s["rss_kb"] > peak["rss_kb"]:
            peak = s
    for t in threads:
        t.join()
    out["samples"]["load_end"] = sample(proc.pid)
    out["load_peak"] = peak
    out["load"] = {"posted": load.sent, "seconds": round(time.monotonic() - load_start, 2),
                   "statuses": load.statuses,
                   "p50_ms": round(1000 * sorted(load.latencies)[len(load.latencies) // 2], 2) if load.latencies else None,
                   "p99_ms": round(1000 * sorted(load.latencies)[int(len(load.latencies) * 0.99)], 2)
                   if load.latencies else None}
    # Let the last batches go out, then stop.
    time.sleep(3)
    out["samples"]["settled"] = sample(proc.pid)
    t0 = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    out["exit_code"] = proc.wait(60)
    out["shutdown_s"] = round(time.monotonic() - t0, 2)
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Posts one alert per new connection at a fixed rate and prints "answered p50_us p99_us cpu_us_per_conn".

  new_connections.py PORT ALERT_FILE RATE SECONDS [SERVER_PID...]

Each request opens its own connection (Connection: close), so the server accepts, checks and closes one
connection per alert. CPU is the servers' user+system time over the run, per connection.
"""
import os
import socket
import sys
import time

port, alert_file, rate, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
pids = [int(p) for p in sys.argv[5:]]
with open(alert_file, "rb") as f:
    body = f.read()
req = (b"POST /detection HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nConnection: close\r\n"
       b"Content-Length: %d\r\n\r\n" % len(body)) + body
tick = os.sysconf("SC_CLK_TCK")


def cpu():
    total = 0
    for pid in pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
    return total / tick


lat = []
ok = 0
n = int(rate * seconds)
cpu0 = cpu()
start = time.monotonic()
for i in range(n):
    due = start + i / rate
    now = time.monotonic()
    if due > now:
        time.sleep(due - now)
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    head = s.recv(4096)
    lat.append(time.monotonic() - t0)
    ok += head.startswith(b"HTTP/1.1 202")
    s.close()
cpu1 = cpu()
lat.sort()
print(ok, round(lat[len(lat) // 2] * 1e6), round(lat[int(len(lat) * 0.99)] * 1e6),
      round((cpu1 - cpu0) / n * 1e6, 1) if pids else 0)

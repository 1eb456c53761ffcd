#!/usr/bin/env python3
"""Stand-in DNS servers on loopback addresses, port 53, UDP and TCP, for the name-resolution tests.

  dns.py --ready FILE

Scenario scenario/dns.json:

  {"servers": {"127.0.0.53": "answer", "127.0.0.54": "silent", "127.0.0.55": "truncate"},
   "zone": {"api.orvane.example.com": "127.0.0.1", ...}}

Each server behaves as named: "answer" answers from the zone (A records; a name not in the zone is
NXDOMAIN; AAAA for a name in the zone is an empty answer), "silent" reads queries and never answers,
"truncate" answers every UDP query with an empty truncated reply (so the client must ask again over TCP)
and answers TCP queries from the zone, "refuse" answers REFUSED. Names match without regard to case.
Each query is appended to records/dns.jsonl as {"server", "transport", "name", "type"}.
"""

import argparse
import socket
import struct
import sys
import threading

sys.path.insert(0, "/run/orv-e2e/standins")
from standin_common import load_scenario, record  # noqa: E402

TYPES = {1: "A", 28: "AAAA", 5: "CNAME", 33: "SRV", 12: "PTR"}


def parse_query(data):
    """(id, flags, name, qtype, end of the question) of a query."""
    qid, flags, qdcount = struct.unpack("!HHH", data[:6])
    if qdcount != 1:
        raise ValueError("one question expected")
    labels, i = [], 12
    while data[i] != 0:
        n = data[i]
        labels.append(data[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    qtype, _qclass = struct.unpack("!HH", data[i + 1:i + 5])
    return qid, flags, ".".join(labels), qtype, i + 5


def reply(data, zone, mode, transport):
    qid, flags, name, qtype, end = parse_query(data)
    question = data[12:end]
    rd = flags & 0x0100
    answers = []
    rcode = 0
    tc = 0
    if mode == "refuse":
        rcode = 5
    elif mode == "truncate" and transport == "udp":
        tc = 0x0200
    else:
        address = zone.get(name.lower().rstrip("."))
        if address is None:
            rcode = 3  # NXDOMAIN
        elif qtype == 1:
            answers.append(b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address))
    header = struct.pack("!HHHHHH", qid, 0x8000 | 0x0080 | rd | tc | rcode, 1, len(answers), 0, 0)
    return header + question + b"".join(answers)


class Server:
    def __init__(self, address, mode, zone):
        self.address, self.mode, self.zone = address, mode, zone
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((address, 53))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((address, 53))
        self.tcp.listen(16)

    def note(self, transport, data):
        try:
            _, _, name, qtype, _ = parse_query(data)
        except (ValueError, IndexError, struct.error):
            name, qtype = "?", 0
        record("dns", {"server": self.address, "transport": transport, "name": name,
                       "type": TYPES.get(qtype, str(qtype))})

    def serve_udp(self):
        while True:
            data, peer = self.udp.recvfrom(4096)
            self.note("udp", data)
            if self.mode != "silent":
                self.udp.sendto(reply(data, self.zone, self.mode, "udp"), peer)

    def serve_tcp(self):
        while True:
            conn, _ = self.tcp.accept()
            threading.Thread(target=self.serve_conn, args=(conn,), daemon=True).start()

    def serve_conn(self, conn):
        with conn:
            while True:
                head = conn.recv(2, socket.MSG_WAITALL)
                if len(head) < 2:
                    return
                data = conn.recv(struct.unpack("!H", head)[0], socket.MSG_WAITALL)
                self.note("tcp", data)
                if self.mode == "silent":
                    continue
                out = reply(data, self.zone, self.mode, "tcp")
                conn.sendall(struct.pack("!H", len(out)) + out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ready")
    args = p.parse_args()
    scenario = load_scenario("dns")
    zone = {k.lower().rstrip("."): v for k, v in scenario.get("zone", {}).items()}
    servers = [Server(a, m, zone) for a, m in scenario.get("servers", {}).items()]
    for s in servers:
        threading.Thread(target=s.serve_udp, daemon=True).start()
        threading.Thread(target=s.serve_tcp, daemon=True).start()
    if args.ready:
        with open(args.ready, "w", encoding="utf-8") as f:
            f.write("ready\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()

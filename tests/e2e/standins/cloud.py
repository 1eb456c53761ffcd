#!/usr/bin/env python3
"""Stand-in for the cloud service: scripted answers per path, every request recorded.

  cloud.py --listen http:127.0.0.1:80 --listen https:127.0.0.1:443 --cert C --key K --ready FILE

Scenario scenario/cloud.json (re-read whenever the file changes, which restarts the sequences):

  {"routes": [{"path": "/api/vm/heartbeat", "method": "POST", "prefix": false,
               "responses": [{"status": 200, "json": {...}, "times": 2}, {"status": 204}]}],
   "default": {"status": 404, "body": "no route"}}

A response holds "status", then "json" (sent as application/json) or "body" (text), optional "headers",
"delay" (seconds before answering), "hang" (true: never answer until the cloud stops; a number: hold
that long, then close without answering), "close" (drop the connection without answering). Each
response is used "times" times (default 1); the last one of a route repeats for ever.

Each request is appended to records/cloud.jsonl as {"method", "path" (with query), "route" (without),
"query", "headers": [[name, value], ...], "body" (text, gunzipped when Content-Encoding is gzip),
"gzip", "raw_size", "scheme", "port", "status", "proxied"}.

It is also a forward proxy (use it as http://127.0.0.1:3128): a CONNECT is recorded with method
"CONNECT" and route HOST, then tunnelled to 127.0.0.1 at the asked port; a plain request in absolute
form is answered like any other and recorded with "proxied": true.
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, "/run/orv-e2e/standins")
sys.path.insert(1, os.path.dirname(os.path.realpath(__file__)))
import standin_common as common  # noqa: E402

STOP = threading.Event()


class Script:
    """The scenario with a position in each route's answer sequence; shared by all servers."""

    def __init__(self):
        self.lock = threading.Lock()
        self.mtime = None
        self.routes = []
        self.default = {"status": 404, "body": "no route"}
        self.used = {}

    def _reload(self):
        path = common.case_path("scenario", "cloud.json")
        try:
            mtime = os.stat(path).st_mtime_ns
        except FileNotFoundError:
            mtime = 0
        if mtime == self.mtime:
            return
        self.mtime = mtime
        scenario = common.load_scenario("cloud")
        self.routes = scenario.get("routes", [])
        self.default = scenario.get("default", {"status": 404, "body": "no route"})
        self.used = {}

    def answer(self, method, route):
        with self.lock:
            self._reload()
            for i, r in enumerate(self.routes):
                if r.get("method") and r["method"].upper() != method:
                    continue
                if r.get("prefix") and not route.startswith(r["path"]):
                    continue
                if not r.get("prefix") and route != r["path"]:
                    continue
                n = self.used.get(i, 0)
                self.used[i] = n + 1
                responses = r.get("responses") or [r.get("response", {"status": 200})]
                for resp in responses:
                    times = int(resp.get("times", 1))
                    if n < times:
                        return resp
                    n -= times
                return responses[-1]
            return self.default


SCRIPT = Script()


def read_chunked(rfile):
    body = b""
    while True:
        size = int(rfile.readline().split(b";")[0].strip() or b"0", 16)
        if size == 0:
            while rfile.readline() not in (b"\r\n", b"\n", b""):
                pass
            return body
        body += rfile.read(size)
        rfile.readline()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "http"

    def log_message(self, fmt, *args):  # the records are the log
        pass

    def _handle(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            raw = read_chunked(self.rfile)
        else:
            raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        is_gzip = self.headers.get("Content-Encoding", "").lower() == "gzip"
        body = raw
        gzip_error = None
        if is_gzip:
            try:
                body = gzip.decompress(raw)
            except (OSError, EOFError) as e:
                gzip_error = str(e)
        parsed = urllib.parse.urlsplit(self.path)  # also the absolute form a proxy is sent
        resp = SCRIPT.answer(self.command, parsed.path)
        status = int(resp.get("status", 200))
        entry = {
            "method": self.command, "path": self.path, "route": parsed.path,
            "query": urllib.parse.parse_qs(parsed.query), "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"), "gzip": is_gzip, "raw_size": len(raw),
            "scheme": self.scheme, "port": self.server.server_address[1], "status": status,
            "proxied": bool(parsed.scheme),
        }
        if gzip_error:
            entry["gzip_error"] = gzip_error
            entry["body_b64"] = base64.b64encode(raw).decode()
        common.record("cloud", entry)

        if resp.get("delay"):
            STOP.wait(float(resp["delay"]))
        hang = resp.get("hang")
        if hang is True:
            STOP.wait()
            self.close_connection = True
            return
        if hang:
            STOP.wait(float(hang))
            self.close_connection = True
            return
        if resp.get("close"):
            self.close_connection = True
            return
        if "json" in resp:
            payload = json.dumps(resp["json"]).encode()
            ctype = "application/json"
        else:
            payload = resp.get("body", "").encode()
            ctype = "text/plain; charset=utf-8"
        self.send_response(status)
        headers = {"Content-Type": ctype}
        headers.update(resp.get("headers", {}))
        for k, v in headers.items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if status not in (204, 304) and self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle

    def do_CONNECT(self):
        """Acts as a forward proxy: records the CONNECT and tunnels to that port on 127.0.0.1 (so a
        tunnel to any cloud host name reaches this same stand-in)."""
        host, _, port = self.path.rpartition(":")
        common.record("cloud", {
            "method": "CONNECT", "path": self.path, "route": host, "query": {}, "body": "", "gzip": False,
            "headers": [[k, v] for k, v in self.headers.items()], "raw_size": 0, "scheme": self.scheme,
            "port": self.server.server_address[1], "status": 200})
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except (OSError, ValueError):
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        upstream.settimeout(None)
        client = self.connection

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        t = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        t.start()
        pump(client, upstream)
        t.join(30)
        upstream.close()
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, tls=None):
        self.tls = tls
        super().__init__(addr, handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls:
            # The handshake runs on the first read, in the request's own thread.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", action="append", default=[], help="http:HOST:PORT or https:HOST:PORT")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ready")
    args = p.parse_args()
    servers = []
    for spec in args.listen:
        scheme, host, port = spec.split(":")
        tls = None
        if scheme == "https":
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(args.cert, args.key)
        handler = type("H", (Handler,), {"scheme": scheme})
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        Server.address_family = family
        servers.append(Server((host, int(port)), handler, tls))
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
               for s in servers]
    for t in threads:
        t.start()
    if args.ready:
        with open(args.ready, "w", encoding="utf-8") as f:
            f.write(json.dumps([s.server_address[1] for s in servers]))
    import signal
    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    while not STOP.wait(1):
        pass
    for s in servers:
        s.shutdown()
    time.sleep(0.05)


if __name__ == "__main__":
    main()

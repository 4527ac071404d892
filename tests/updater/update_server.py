#!/usr/bin/python3
"""Loopback HTTPS update server and CONNECT proxy for the updater's tests.

Usage: update_server.py DIR

Makes a throw-away certificate authority and a server certificate for 127.0.0.1, localhost
and *.vornix.test in DIR (ca.pem is the authority; tools/devhub/loopback.py, which the dev hub
uses too), listens on 127.0.0.1 only, and prints
"HTTPS_PORT PROXY_PORT HTTP_PORT" on one line. Routes are read from DIR/routes.json on every
request: {"/path": {"status": 200, "body": "text" | "file": "/abs/path", "headers": {...},
"chunked": false, "delay": 0, "content_length": n, "stall": seconds}}; "content_length" announces
another length than the body's, "stall" sends the first 4 KiB of the body and then nothing for
that long. Every request is appended to DIR/requests.jsonl with its scheme. The proxy tunnels
CONNECT to any *.vornix.test name (and only those) to the HTTPS port. The plain-http port
serves the same routes.
"""
import http.server
import json
import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "devhub"))

from loopback import (  # noqa: E402
    ThreadingServer, TlsServer, make_certificates, proxy_server, server_context)

DIR = sys.argv[1]
HOSTS = ["127.0.0.1", "localhost", "updates.vornix.test", "*.vornix.test"]


LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOG_LOCK, open(os.path.join(DIR, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"path": self.path, "scheme": self.server.scheme,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        try:
            with open(os.path.join(DIR, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(self.path, {"status": 404, "body": "not found"})
        time.sleep(route.get("delay", 0))
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 4096):
                part = body[i:i + 4096]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(route.get("content_length", len(body))))
            self.end_headers()
            if "stall" in route:
                self.wfile.write(body[:4096])
                self.wfile.flush()
                time.sleep(route["stall"])
                return
            self.wfile.write(body)


class HttpsServer(TlsServer):
    scheme = "https"


class HttpServer(ThreadingServer):
    scheme = "http"


_, chain, key = make_certificates(Path(DIR), HOSTS)
https = HttpsServer(("127.0.0.1", 0), Handler, server_context(chain, key))
# Any port: a test names the HTTPS server's own port in the URL it sends through the proxy.
proxy = proxy_server(lambda host, port: host.endswith(".vornix.test"), https.server_address[1])
threading.Thread(target=proxy.serve_forever, daemon=True).start()
plain = HttpServer(("127.0.0.1", 0), Handler)
threading.Thread(target=plain.serve_forever, daemon=True).start()
print(https.server_address[1], proxy.server_address[1], plain.server_address[1], flush=True)
https.serve_forever()

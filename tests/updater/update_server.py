#!/usr/bin/python3
"""Loopback HTTPS update server and CONNECT proxy for the updater's tests.

Usage: update_server.py DIR

Makes a throw-away certificate authority and a server certificate for 127.0.0.1, localhost
and *.vornix.test in DIR (ca.pem is the authority), listens on 127.0.0.1 only, and prints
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
import select
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

DIR = sys.argv[1]


def make_certificates():
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=DIR,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=updater test authority",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(DIR, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:updates.vornix.test,DNS:*.vornix.test\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-out", "server.pem", "-extfile", "server.ext")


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


class ThreadingHTTPSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    scheme = "https"


class ThreadingHTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    scheme = "http"


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            request += chunk
        line = request.split(b"\r\n", 1)[0].decode("latin-1").split()
        host = line[1].rsplit(":", 1)[0] if len(line) == 3 and line[0] == "CONNECT" else ""
        if not host.endswith(".vornix.test"):
            self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", HTTPS_PORT))
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        sockets = [self.request, upstream]
        try:
            while True:
                ready, _, _ = select.select(sockets, [], [], 30)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.request else self.request).sendall(data)
        finally:
            upstream.close()


class ThreadingTCPServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True


make_certificates()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(DIR, "server.pem"), os.path.join(DIR, "server.key"))
https = ThreadingHTTPSServer(("127.0.0.1", 0), Handler)
https.socket = context.wrap_socket(https.socket, server_side=True)
HTTPS_PORT = https.server_address[1]
proxy = ThreadingTCPServer(("127.0.0.1", 0), ProxyHandler)
threading.Thread(target=proxy.serve_forever, daemon=True).start()
plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=plain.serve_forever, daemon=True).start()
print(HTTPS_PORT, proxy.server_address[1], plain.server_address[1], flush=True)
https.serve_forever()

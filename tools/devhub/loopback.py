"""Loopback HTTPS for the stand-ins of the hosted services: a certificate authority made for one
run, a threaded HTTPS server, and an HTTP CONNECT proxy that tunnels chosen hosts to it.

Used by the dev hub (devhub.py) and by the updater's tests (tests/updater/update_server.py).
Everything listens on 127.0.0.1 only.
"""

from __future__ import annotations

import http.server
import ipaddress
import os
import select
import socket
import socketserver
import ssl
import subprocess
from collections.abc import Callable
from pathlib import Path

# --------------------------------------------------------------------------------------------
# Certificates


def _openssl(*args: str, cwd: Path) -> None:
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")


def _subject_alt_name(host: str) -> str:
    try:
        ipaddress.ip_address(host)
        return f"IP:{host}"
    except ValueError:
        return f"DNS:{host}"


def make_certificates(run_dir: Path, hosts: list[str]) -> tuple[Path, Path, Path]:
    """Creates a test authority and a server certificate for `hosts` signed by it.

    `hosts` are names (a leading "*." makes a wildcard) or IP addresses; the first is the
    certificate's common name. Returns (authority PEM "ca.pem", server chain PEM: server
    certificate then authority, server key). Keys are P-256 and stay inside run_dir (mode 0600);
    both certificates last two days.

    The chain file is also what the dev hub tells clients to trust: chain-verifying clients
    (curl, libcurl) anchor on the authority in it, while WebKit's per-host allowance compares the
    certificate the server presents with the first certificate of the file.
    """
    run_dir.mkdir(parents=True, exist_ok=True)
    ca_key, ca_pem = run_dir / "ca.key", run_dir / "ca.pem"
    key, csr, cert = run_dir / "server.key", run_dir / "server.csr", run_dir / "server.pem"
    ext = run_dir / "server.ext"
    old_umask = os.umask(0o077)
    try:
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", ca_key.name, "-out", ca_pem.name, "-days", "2",
                 "-subj", "/O=Vornix dev hub/CN=Vornix dev hub test authority",
                 "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=run_dir)
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key.name, "-out", csr.name,
                 "-subj", f"/O=Vornix dev hub/CN={hosts[0]}", cwd=run_dir)
        ext.write_text(
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=" + ",".join(_subject_alt_name(h) for h in hosts) + "\n")
        _openssl("x509", "-req", "-in", csr.name, "-CA", ca_pem.name, "-CAkey", ca_key.name,
                 "-CAcreateserial", "-out", cert.name, "-days", "2", "-sha256",
                 "-extfile", ext.name, cwd=run_dir)
    finally:
        os.umask(old_umask)
    chain = run_dir / "server-chain.pem"
    chain.write_text(cert.read_text() + ca_pem.read_text())
    return ca_pem, chain, key


def server_context(chain: Path, key: Path) -> ssl.SSLContext:
    """A TLS 1.2+ server context presenting `chain`."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(chain, key)
    return context


# --------------------------------------------------------------------------------------------
# Servers


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(ThreadingServer):
    """HTTPS on a listening socket; the handshake runs in the request thread, not in accept."""

    def __init__(self, address, handler, context: ssl.SSLContext) -> None:
        super().__init__(address, handler)
        self.context = context

    def finish_request(self, request, client_address) -> None:
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


# --------------------------------------------------------------------------------------------
# CONNECT proxy


class ProxyHandler(socketserver.BaseRequestHandler):
    """Tunnels CONNECT requests that `allows(host, port)` to the HTTPS server on `https_port`
    and answers 403 to everything else. See proxy_server()."""

    allows: Callable[[str, str], bool]
    https_port: int

    def handle(self) -> None:
        conn: socket.socket = self.request
        conn.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk or len(head) > 16 * 1024:
                return
            head += chunk
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = request_line.split()
        if len(parts) != 3 or parts[0].upper() != "CONNECT":
            self._refuse(conn)
            return
        host, _, port = parts[1].rpartition(":")
        if not self.allows(host.lower(), port):
            self._refuse(conn)
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", self.https_port), timeout=10)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            leftover = head.split(b"\r\n\r\n", 1)[1]
            if leftover:
                upstream.sendall(leftover)
            _pump(conn, upstream)

    @staticmethod
    def _refuse(conn: socket.socket) -> None:
        body = b"only the test hosts are reachable through this proxy\n"
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def _pump(a: socket.socket, b: socket.socket) -> None:
    a.settimeout(None)
    b.settimeout(None)
    peers = {a: b, b: a}
    open_ends = {a, b}
    while open_ends:
        readable, _, _ = select.select(list(open_ends), [], [], 60)
        if not readable:
            return
        for source in readable:
            try:
                data = source.recv(65536)
            except OSError:
                return
            if not data:
                open_ends.discard(source)
                try:
                    peers[source].shutdown(socket.SHUT_WR)
                except OSError:
                    return
                continue
            try:
                peers[source].sendall(data)
            except OSError:
                return


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def proxy_server(allows: Callable[[str, str], bool], https_port: int) -> ProxyServer:
    """A CONNECT proxy on a free loopback port: `allows(host, port)` (host in lower case, port
    as written) chooses which tunnels go to 127.0.0.1:`https_port`."""
    handler = type("Proxy", (ProxyHandler,), {"allows": staticmethod(allows),
                                              "https_port": https_port})
    return ProxyServer(("127.0.0.1", 0), handler)

#!/usr/bin/python3
"""Loopback stand-in for the hosted hub.

Starts, on 127.0.0.1 and random free ports:
  * an HTTPS server for the test hosts, with a certificate authority generated for this run;
  * an HTTP CONNECT proxy that tunnels only the test hosts (port 443) to that server and
    answers 403 to everything else;
  * a plain-HTTP control server for tests: switch the hub mode, read what pages reported.

When everything listens, one JSON line {proxy, ca, https_port, control, pid, run_dir} goes to
standard output and to --state. SIGTERM or SIGINT stops everything and ends with status 0.

Hub modes (for the hub host's /desktop page):
  normal       the page reports ready to the shell once loaded
  never-ready  the page loads but never reports ready
  slow         the response is held back for --slow-seconds, then served as in normal mode
  unreachable  the connection is closed without a response
The mode comes from --mode, from POST /mode on the control server, or per request from the
query "?devhub-mode=<mode>". POST /go (body: a URL) makes the next /desktop page navigate there
once it has loaded, as a click on a link would. POST /cookie (body: a Set-Cookie value) makes the
next /desktop response set that cookie. Each recorded request carries its Cookie header.
"""

from __future__ import annotations

import argparse
import http.server
import json
import os
import signal
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
from pathlib import Path

import updates as update_server
from loopback import ThreadingServer, TlsServer, make_certificates, proxy_server, server_context

MODES = ("normal", "never-ready", "slow", "unreachable")
PAGES_DIR = Path(__file__).resolve().parent / "pages"
DEFAULT_HUB_HOST = "hub.vornix.test"
OTHER_TEST_HOSTS = ("vornix.test", "other.vornix.test", "elsewhere.test")

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".json": "application/json",
    ".png": "image/png",
}


def log(message: str) -> None:
    print(f"devhub: {message}", file=sys.stderr, flush=True)


# --------------------------------------------------------------------------------------------
# Shared state


class Hub:
    """Mode and page reports, shared by the server threads under one lock."""

    def __init__(self, hub_host: str, mode: str, slow_seconds: float) -> None:
        self.hub_host = hub_host
        self.slow_seconds = slow_seconds
        self._mode = mode
        self._go = ""
        self._cookies: list[str] = []
        self._lock = threading.Lock()
        self._events: list[dict] = []
        self._requests: list[dict] = []

    @property
    def mode(self) -> str:
        with self._lock:
            return self._mode

    def set_mode(self, mode: str) -> None:
        with self._lock:
            self._mode = mode

    def set_go(self, url: str) -> None:
        with self._lock:
            self._go = url

    def take_go(self) -> str:
        """The URL the next entry page navigates to once loaded (then forgotten)."""
        with self._lock:
            url, self._go = self._go, ""
            return url

    def add_cookie(self, set_cookie: str) -> None:
        with self._lock:
            self._cookies.append(set_cookie)

    def take_cookies(self) -> list[str]:
        """The Set-Cookie values the next entry page sends (then forgotten)."""
        with self._lock:
            cookies, self._cookies = self._cookies, []
            return cookies

    def record_request(self, host: str, path: str, cookie: str = "") -> None:
        with self._lock:
            self._requests.append({"time": time.time(), "host": host, "path": path,
                                   "cookie": cookie})

    def record_event(self, event: dict) -> None:
        with self._lock:
            self._events.append({"time": time.time(), **event})

    def snapshot(self) -> dict:
        with self._lock:
            return {"mode": self._mode, "events": list(self._events),
                    "requests": list(self._requests)}

    def clear(self) -> None:
        with self._lock:
            self._events.clear()
            self._requests.clear()


# --------------------------------------------------------------------------------------------
# HTTPS server


class HubHandler(http.server.BaseHTTPRequestHandler):
    server_version = "VornixDevHub/1"
    protocol_version = "HTTP/1.1"
    hub: Hub  # set on the subclass made by serve()

    def log_message(self, format: str, *args) -> None:  # noqa: A002 - base-class signature
        pass

    def _host(self) -> str:
        host = (self.headers.get("Host") or "").strip().lower()
        if host.endswith(":443"):
            host = host[:-4]
        return host

    def _send(self, status: int, body: bytes, content_type: str = "text/plain; charset=utf-8",
              extra: dict | None = None, cookies: list[str] | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        for cookie in cookies or []:
            self.send_header("Set-Cookie", cookie)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _send_file(self, name: str, substitutions: dict[str, str] | None = None,
                   cookies: list[str] | None = None) -> None:
        path = PAGES_DIR / name
        body = path.read_text(encoding="utf-8")
        for key, value in (substitutions or {}).items():
            body = body.replace("{{" + key + "}}", _html_escape(value))
        self._send(200, body.encode(), CONTENT_TYPES.get(path.suffix, "application/octet-stream"),
                   cookies=cookies)

    def do_HEAD(self) -> None:
        self.do_GET()

    def do_GET(self) -> None:
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        host = self._host()
        self.hub.record_request(host, self.path, self.headers.get("Cookie") or "")

        if host == self.hub.hub_host:
            self._hub_page(url.path, query)
        elif host in OTHER_TEST_HOSTS:
            self._other_page(host, url.path, query)
        else:
            self._send(421, b"misdirected request\n")

    def do_POST(self) -> None:
        url = urllib.parse.urlsplit(self.path)
        host = self._host()
        self.hub.record_request(host, self.path)
        if (host == self.hub.hub_host or host in OTHER_TEST_HOSTS) and \
                url.path == "/__devhub/report":
            length = min(int(self.headers.get("Content-Length") or 0), 64 * 1024)
            try:
                event = json.loads(self.rfile.read(length) or b"{}")
            except ValueError:
                self._send(400, b"bad report\n")
                return
            if isinstance(event, dict):
                self.hub.record_event({"host": host, **event})
            self._send(204, b"")
        else:
            self._send(404, b"not found\n")

    def _hub_page(self, path: str, query: dict[str, list[str]]) -> None:
        if update_server.serve(self, self.hub.updates, path, query):
            return
        mode = query.get("devhub-mode", [self.hub.mode])[0]
        if mode not in MODES:
            mode = "normal"
        if path in ("/desktop", "/desktop/"):
            if mode == "unreachable":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if mode == "slow":
                time.sleep(self.hub.slow_seconds)
            self._send_file("desktop.html", {"mode": mode, "go": self.hub.take_go()},
                            cookies=self.hub.take_cookies())
        elif path == "/desktop.js":
            self._send_file("desktop.js")
        elif path == "/panels.js":
            self._send_file("panels.js")
        elif path == "/desktop-worker.js":
            self._send_file("desktop-worker.js")
        elif path == "/soak/chat":
            # Reachable through an open link (hub://open?path=/soak/chat?thread=...); the thread
            # "offline" is a hub page that cannot be reached.
            if query.get("thread", [""])[0] == "offline":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self._send_file("soak.html")
        elif path == "/soak.js":
            self._send_file("soak.js")
        elif path == "/frames":
            frame_host = query.get("frame", ["vornix.test"])[0]
            if frame_host not in OTHER_TEST_HOSTS:
                frame_host = "vornix.test"
            self._send_file("frames.html", {"frame_host": frame_host})
        elif path == "/frames.js":
            self._send_file("frames.js")
        elif path == "/media":
            self._send_file("media.html")
        elif path == "/media.js":
            self._send_file("media.js")
        elif path == "/embed":
            self._embed_page(query)
        elif path == "/embedded-frame":
            self._send(200, ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                             "<title>framed</title></head><body class=\"hub\">framed"
                             + _REPORT_LOADED + "</body></html>").encode(), CONTENT_TYPES[".html"])
        elif path == "/links":
            self._links_page(query)
        elif path == "/hang":
            # A hub page whose script never returns once it has reported "loaded": its web
            # process stops answering.
            self._send(200, ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                             "<title>hang (dev hub)</title><link rel=\"stylesheet\" "
                             "href=\"/hub.css\"></head><body class=\"hub\"><main><h1>Hangs"
                             "</h1></main><script>addEventListener('load', () => fetch("
                             "'/__devhub/report', {method: 'POST', body: JSON.stringify({event: "
                             "'loaded', detail: {}, page: location.pathname})}).finally(() => "
                             "setTimeout(() => { for (;;) {} }, 100)));</script></body></html>"
                             ).encode(), CONTENT_TYPES[".html"])
        elif path == "/redirect":
            self._send(302, b"", extra={"Location": query.get("to", ["/desktop"])[0]})
        elif path == "/status":
            self._status_page(query)
        elif path == "/files/report.bin":
            self._send(200, DOWNLOAD_BODY, "application/octet-stream",
                       {"Content-Disposition": 'attachment; filename="report.bin"'})
        elif path == "/hub.css":
            self._send_file("hub.css")
        elif path == "/":
            self._send(302, b"", extra={"Location": "/desktop"})
        elif path == "/login":
            self._send_file("login.html")
        elif path == "/api/desktop/auth/start":
            self._send(302, b"", extra={"Location": "/login"})
        elif path in ("/desktop/sso", "/desktop/activate"):
            self._send_file("landing.html", {"path": path})
        else:
            self._send(404, b"not found\n")


    def _embed_page(self, query: dict[str, list[str]]) -> None:
        """A hub page holding `frames` frames of https://HOST/embedded (HOST from `frame`,
        elsewhere.test by default) and, with same=1, one frame of the hub's own
        /embedded-frame, which reports "loaded" once it has."""
        count = max(0, min(int(query.get("frames", ["1"])[0] or 0), 20))
        host = query.get("frame", ["elsewhere.test"])[0]
        if host not in OTHER_TEST_HOSTS:
            host = "elsewhere.test"
        frames = "".join(f'<iframe src="https://{host}/embedded?i={i}" width="200" height="80">'
                         "</iframe>" for i in range(count))
        if query.get("same", ["0"])[0] == "1":
            frames += '<iframe src="/embedded-frame" width="200" height="80"></iframe>'
        body = ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                "<title>Vornix hub (dev): embedded frames</title>"
                "<link rel=\"stylesheet\" href=\"/hub.css\"></head><body class=\"hub\"><main>"
                f"<h1>Vornix hub <small>{count} frames from {_html_escape(host)}</small></h1>"
                f"{frames}</main>" + _REPORT_LOADED + "</body></html>")
        self._send(200, body.encode(), CONTENT_TYPES[".html"])

    def _links_page(self, query: dict[str, list[str]]) -> None:
        """A hub page with two large links at fixed places: to elsewhere.test (page y 100-250) and
        to an attachment on the hub (page y 300-450). script=1 sends the page itself to the
        attachment once loaded, with no click; frame=1 adds a frame whose document is the
        attachment; launcher=N adds a frame of elsewhere.test that hands the sign-in start to the
        browser N times by script (/launcher)."""
        extra = ""
        if query.get("frame", ["0"])[0] == "1":
            extra += ('<iframe src="/files/report.bin" width="200" height="40" '
                      'style="position:absolute;top:480px;left:0"></iframe>')
        launches = query.get("launcher", [""])[0]
        if launches.isdigit():
            extra += (f'<iframe src="https://elsewhere.test/launcher?n={int(launches)}" width="200" '
                      'height="40" style="position:absolute;top:480px;left:0"></iframe>')
        if query.get("script", ["0"])[0] == "1":
            extra += ("<script>addEventListener('load', () => setTimeout(() => "
                      "{ location.href = '/files/report.bin'; }, 300));</script>")
        link = ("position:absolute;left:0;width:100%;height:150px;display:block;"
                "background:#fff;color:#000;font-size:40px")
        body = ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                "<title>Vornix hub (dev): links</title>"
                "<link rel=\"stylesheet\" href=\"/hub.css\"></head><body class=\"hub\">"
                f'<a id="foreign" style="{link};top:100px" '
                'href="https://elsewhere.test/clicked?x=1&amp;y=2">elsewhere.test</a>'
                f'<a id="attachment" style="{link};top:300px" href="/files/report.bin">'
                "report.bin</a>" + extra + _REPORT_LOADED + "</body></html>")
        self._send(200, body.encode(), CONTENT_TYPES[".html"])

    def _launcher_page(self, query: dict[str, list[str]]) -> None:
        """A page (for a frame of another site) that sends itself to the hub's sign-in start `n`
        times, 100 ms apart, with no person involved, then reports "launcher_done"."""
        count = max(0, min(int(query.get("n", ["5"])[0] or 0), 50))
        script = ("<script>let tried = 0; const timer = setInterval(() => {"
                  f" if (tried === {count}) {{ clearInterval(timer);"
                  " fetch('/__devhub/report', {method: 'POST', body: JSON.stringify("
                  "{event: 'launcher_done', detail: {tried}, page: location.pathname})});"
                  " return; }"
                  " tried += 1;"
                  f" location.href = 'https://{self.hub.hub_host}/api/desktop/auth/start?n=' + tried;"
                  " }, 100);</script>")
        body = ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                "<title>launcher</title></head><body>launcher" + script + "</body></html>")
        self._send(200, body.encode(), CONTENT_TYPES[".html"])

    def _status_page(self, query: dict[str, list[str]]) -> None:
        """The hub's own page for an HTTP error status (code from `code`, 500 by default)."""
        try:
            code = int(query.get("code", ["500"])[0])
        except ValueError:
            code = 500
        if code < 400 or code > 599:
            code = 500
        body = ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                f"<title>{code} (dev hub)</title><link rel=\"stylesheet\" href=\"/hub.css\">"
                f"</head><body class=\"hub\"><main><h1>Hub error {code}</h1></main>"
                + _REPORT_LOADED + "</body></html>")
        self._send(code, body.encode(), CONTENT_TYPES[".html"])

    def _other_page(self, host: str, path: str, query: dict[str, list[str]]) -> None:
        if path == "/launcher":
            self._launcher_page(query)
        elif path == "/probe":
            self._send_file("probe.html", {"host": host})
        elif path == "/media-frame":
            self._send_file("media.html")
        elif path in ("/probe.js", "/hub.css", "/media.js"):
            self._send_file(path[1:])
        else:
            self._send_file("other.html", {"host": host, "path": path})


# Bytes of the hub's attachment: every byte value, so a text-mode or truncated save shows.
DOWNLOAD_BODY = bytes(range(256)) * 64 + b"end of report\n"

# Reports "loaded" (with the page's path and query) to the dev hub once the page has loaded.
_REPORT_LOADED = (
    "<script>addEventListener('load', () => fetch('/__devhub/report', {method: 'POST', "
    "keepalive: true, body: JSON.stringify({event: 'loaded', detail: {search: location.search}, "
    "page: location.pathname})}).catch(() => {}));</script>")


def _html_escape(text: str) -> str:
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


# --------------------------------------------------------------------------------------------
# Control server (plain HTTP, loopback only)


class ControlHandler(http.server.BaseHTTPRequestHandler):
    hub: Hub

    def log_message(self, format: str, *args) -> None:  # noqa: A002
        pass

    def _json(self, status: int, value) -> None:
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self) -> None:
        if self.path == "/state":
            self._json(200, self.hub.snapshot())
        else:
            self._json(404, {"error": "not found"})

    def do_POST(self) -> None:
        length = min(int(self.headers.get("Content-Length") or 0), 4096)
        body = self.rfile.read(length).decode("utf-8", "replace").strip()
        if update_server.control(self, self.hub.updates, self.path, body):
            return
        if self.path == "/mode":
            if body not in MODES:
                self._json(400, {"error": "unknown mode", "modes": list(MODES)})
                return
            self.hub.set_mode(body)
            self._json(200, {"mode": body})
        elif self.path == "/go":
            self.hub.set_go(body)
            self._json(200, {"go": body})
        elif self.path == "/cookie":
            self.hub.add_cookie(body)
            self._json(200, {"cookie": body})
        elif self.path == "/clear":
            self.hub.clear()
            self._json(200, {})
        else:
            self._json(404, {"error": "not found"})


# --------------------------------------------------------------------------------------------


def _start(server: socketserver.BaseServer, name: str) -> threading.Thread:
    thread = threading.Thread(target=server.serve_forever, name=name, daemon=True)
    thread.start()
    return thread


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--run-dir", type=Path, required=True,
                        help="folder for the generated authority, keys and state file")
    parser.add_argument("--state", type=Path, help="write the JSON line here too")
    parser.add_argument("--mode", choices=MODES, default="normal")
    parser.add_argument("--slow-seconds", type=float, default=6.0)
    parser.add_argument("--hub-host", default=DEFAULT_HUB_HOST)
    parser.add_argument("--app-version", default="0.1.7", help="the running app's version (update variants)")
    args = parser.parse_args(argv)

    # Before anything is announced: a caller may stop the hub as soon as it has read the state.
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    hosts = [args.hub_host] + [h for h in OTHER_TEST_HOSTS if h != args.hub_host]
    ca_pem, chain, key = make_certificates(args.run_dir, hosts)

    context = server_context(chain, key)

    hub = Hub(args.hub_host, args.mode, args.slow_seconds)
    hub.updates = update_server.Updates(args.run_dir, args.hub_host, args.app_version)
    https = TlsServer(("127.0.0.1", 0), type("H", (HubHandler,), {"hub": hub}), context)
    https_port = https.server_address[1]
    allowed = frozenset(hosts)
    proxy = proxy_server(lambda host, port: host in allowed and port == "443", https_port)
    control = ThreadingServer(("127.0.0.1", 0), type("C", (ControlHandler,), {"hub": hub}))

    servers = (https, proxy, control)
    for server, name in zip(servers, ("https", "proxy", "control")):
        _start(server, name)

    state = {
        "proxy": f"http://127.0.0.1:{proxy.server_address[1]}",
        "ca": str(chain.resolve()),
        "authority": str(ca_pem.resolve()),
        "https_port": https_port,
        "control": f"http://127.0.0.1:{control.server_address[1]}",
        "hub_host": args.hub_host,
        "hosts": hosts,
        "pid": os.getpid(),
        "run_dir": str(args.run_dir.resolve()),
        "update_pubkey": hub.updates.pubkey,
    }
    line = json.dumps(state)
    if args.state:
        tmp = args.state.with_suffix(".tmp")
        tmp.write_text(line + "\n")
        tmp.replace(args.state)
    print(line, flush=True)

    while not stop.wait(3600):
        pass
    for server in servers:
        server.shutdown()
        server.server_close()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())

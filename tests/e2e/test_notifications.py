"""Native notifications in the real app, against a fake org.freedesktop.Notifications server on
the private session bus (owned before the app starts, so nothing else is bus-activated). The dev
hub's /desktop page runs the notification commands named in its query once it is ready."""

from __future__ import annotations

import faulthandler
import threading
import time
import urllib.parse

import pytest

import xwin
from harness import wait_for

# The fake server runs a GLib loop on a thread of this process: if anything there crashes, the
# traceback is wanted in the test's output.
faulthandler.enable()

START_TIMEOUT = 60
SCOPE = "c" * 64
TARGET = f"hub://activity?slug=acme&scope={SCOPE}&event=chat:general"
ACTIVATION = f"/desktop/activate?slug=acme&scope={SCOPE}&event=chat%3Ageneral"
MARKUP_BODY = "<b>Ada</b> & <i>co</i>"

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""
NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class FakeServer:
    """Records Notify and CloseNotification; `answer=False` leaves Notify and, after the first
    `info_answers` calls, GetServerInformation unanswered forever (capabilities are still
    answered)."""

    def __init__(self, bus_address: str, *, markup: bool, answer: bool = True,
                 info_answers: int = 0) -> None:
        import gi

        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib

        self._Gio, self._GLib = Gio, GLib
        self.capabilities = ["body", "actions"] + (["body-markup"] if markup else [])
        self.answer = answer
        self.info_answers = info_answers
        self.notified: list[dict] = []
        self.closed: list[int] = []
        self.open: set[int] = set()
        self.open_at_close: list[int] = []  # how many were open when each close arrived
        self._held = []  # unanswered invocations stay alive
        self._next_id = 41
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._bus_address = bus_address
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the fake notification server did not start")

    def _run(self) -> None:
        from dbus_service import connect, export, own_name

        self._context.push_thread_default()
        self.connection = connect(self._bus_address)
        export(self.connection, PATH, XML, self._on_call)
        assert own_name(self.connection, NAME), "the notification name is already owned"
        self._ready.set()
        self._loop.run()
        self._context.pop_thread_default()

    def _on_call(self, connection, sender, path, interface, method, params, invocation):
        GLib = self._GLib
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
        elif method == "GetServerInformation":
            if not self.answer and self.info_answers <= 0:
                self._held.append(invocation)
                return
            self.info_answers -= 1
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "test", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            with self._lock:
                if replaces in self.open:
                    nid = replaces
                else:
                    self._next_id += 1
                    nid = self._next_id
                self.open.add(nid)
                self.notified.append({"id": nid, "replaces_id": replaces, "app_name": app_name,
                                      "icon": icon, "hints": hints, "summary": summary,
                                      "body": body, "actions": actions})
            if not self.answer:
                self._held.append(invocation)
                return
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            with self._lock:
                self.closed.append(nid)
                self.open_at_close.append(len(self.open))
                was_open = nid in self.open
                self.open.discard(nid)
            invocation.return_value(None)
            if was_open:
                connection.emit_signal(None, PATH, NAME, "NotificationClosed",
                                       GLib.Variant("(uu)", (nid, 3)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def dismiss(self, nid: int) -> None:
        """The user closes the notification on the server's side."""
        with self._lock:
            self.open.discard(nid)
        self.connection.emit_signal(None, PATH, NAME, "NotificationClosed",
                                    self._GLib.Variant("(uu)", (nid, 2)))

    def click(self, nid: int) -> None:
        self.connection.emit_signal(None, PATH, NAME, "ActionInvoked",
                                    self._GLib.Variant("(us)", (nid, "default")))

    def stop(self) -> None:
        self._loop.quit()
        self._thread.join(5)
        self.connection.close_sync(None)


@pytest.fixture
def server_factory(session):
    started: list[FakeServer] = []

    def _start(**options) -> FakeServer:
        server = FakeServer(session.bus_address, **options)
        started.append(server)
        return server

    yield _start
    for server in started:
        server.stop()


def _desktop_url(run: list[str], **fields: str) -> str:
    query = {"run": ",".join(run), **fields}
    return "/desktop?" + urllib.parse.urlencode(query)


def _run_commands(launch, session, hub, run: list[str], timeout: float = 30, **fields: str):
    """Starts the app on a /desktop page that runs `run` in order; returns the app, its window
    and the answers by command once every command has answered."""
    hub.navigate_next_page_to(_desktop_url(run, **fields))
    app = launch()
    window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                      and w, START_TIMEOUT, what="the main window on screen")
    wait_for(lambda: len(hub.events("loaded")) >= 2, START_TIMEOUT, what="the command page")
    if not hub.events("loaded")[-1]["detail"].get("bridge"):
        pytest.skip("this build offers pages no IPC bridge")

    def all_answered():
        return all(len(hub.answers(c)) >= run.count(c) for c in set(run))
    wait_for(all_answered, timeout, what=f"answers to {run}")
    return app, window, {c: hub.answers(c) for c in set(run)}


def _still_running(app) -> None:
    # The launch fixture stops the app; nothing here may have ended it.
    assert app.running(), app.stderr()[-2000:]


def test_send_replaces_by_target_and_a_click_opens_the_activity(launch, session, hub,
                                                                 server_factory):
    server = server_factory(markup=True)
    send = "desktop_notification_send"
    app, window, answers = _run_commands(
        launch, session, hub, [send, send, "desktop_notification_permission"],
        target=TARGET, title="New message \u00e9\u4f60", body=MARKUP_BODY)
    assert answers[send] == [{"command": send, "answer": None}] * 2
    assert answers["desktop_notification_permission"] == [
        {"command": "desktop_notification_permission", "answer": "granted"}]

    first, second = server.notified
    assert first["summary"] == second["summary"] == "New message \u00e9\u4f60"
    # The server interprets markup, so the page's text arrives escaped and is shown literally.
    assert first["body"] == "&lt;b&gt;Ada&lt;/b&gt; &amp; &lt;i&gt;co&lt;/i&gt;"
    assert "default" in first["actions"][::2]
    assert first["replaces_id"] == 0
    # The server finds the app's name, icon and desktop entry.
    assert first["app_name"] == "Larkmoor Hub"
    assert first["icon"] == "app.vornix.hub.desktop"
    assert first["hints"].get("desktop-entry") == "app.vornix.hub.desktop"
    assert second["replaces_id"] == first["id"] == second["id"]

    server.click(second["id"])
    wait_for(lambda: any(r["path"] == ACTIVATION for r in hub.requests()), 15,
             what="the main window to open the activation URL")
    _still_running(app)


def test_clear_closes_what_is_open_and_plain_servers_get_plain_text(launch, session, hub,
                                                                    server_factory):
    server = server_factory(markup=False)
    send, clear = "desktop_notification_send", "desktop_notification_clear"
    app, window, answers = _run_commands(launch, session, hub, [send, clear, clear],
                                         target=TARGET, title="Hello", body=MARKUP_BODY)
    assert answers[send] == [{"command": send, "answer": None}]
    assert answers[clear] == [{"command": clear, "answer": None}] * 2
    (sent,) = server.notified
    assert sent["body"] == MARKUP_BODY
    # Closed once: the second clear finds nothing open.
    wait_for(lambda: server.closed == [sent["id"]], 10, what="CloseNotification")
    time.sleep(0.5)
    assert server.closed == [sent["id"]]

    # A click on a notification the app no longer has open does nothing.
    before = len(hub.requests())
    server.click(sent["id"])
    time.sleep(1.5)
    assert not [r for r in hub.requests()[before:] if r["path"].startswith("/desktop/activate")]
    _still_running(app)


def test_a_burst_of_one_target_leaves_one_notification_and_clear_closes_it(
        launch, session, hub, server_factory):
    # Ten sends at once, the first while the app still asks the server's capabilities: each
    # waits for the previous one's id and replaces it.
    server = server_factory(markup=True)
    send, clear = "desktop_notification_send", "desktop_notification_clear"
    hub.navigate_next_page_to(_desktop_url([f"{send}*10", clear], target=TARGET,
                                           title="Burst", body="one of ten"))
    app = launch()
    wait_for(lambda: len(hub.answers(send)) >= 10 and hub.answers(clear), START_TIMEOUT,
             what="ten sends and a clear answered")
    assert hub.answers(send) == [{"command": send, "answer": None}] * 10
    assert hub.answers(clear) == [{"command": clear, "answer": None}]

    assert len(server.notified) == 10
    (shown,) = {n["id"] for n in server.notified}
    assert [n["replaces_id"] for n in server.notified] == [0] + [shown] * 9
    wait_for(lambda: server.closed, 10, what="CloseNotification")
    time.sleep(0.5)
    assert server.closed == [shown]
    assert server.open_at_close == [1]
    assert server.open == set()
    _still_running(app)


def test_a_notification_the_user_dismissed_is_forgotten(launch, session, hub, server_factory):
    server = server_factory(markup=True)
    send = "desktop_notification_send"
    app, window, answers = _run_commands(launch, session, hub, [send],
                                         target=TARGET, title="Hello", body="there")
    assert answers[send] == [{"command": send, "answer": None}]
    (sent,) = server.notified
    server.dismiss(sent["id"])
    time.sleep(0.5)
    before = len(hub.requests())
    server.click(sent["id"])  # a stale click for an id the app has forgotten
    time.sleep(1.5)
    assert not [r for r in hub.requests()[before:] if r["path"].startswith("/desktop/activate")]
    _still_running(app)


def test_refused_requests_and_no_server(launch, session, hub):
    # Nothing owns the notification name on this bus and nothing can be activated for it.
    send, permission = "desktop_notification_send", "desktop_notification_permission"
    app, window, answers = _run_commands(launch, session, hub, [permission, send],
                                         target=TARGET, title="Hello", body="there")
    assert answers[permission] == [{"command": permission, "answer": "denied"}]
    assert answers[send] == [{"command": send, "error": "notification delivery unavailable"}]
    _still_running(app)


@pytest.mark.parametrize("target, title, body, error", [
    ("/acme/chat", "Hello", "", "invalid target"),
    ("https://hub.vornix.test/acme/chat", "Hello", "", "invalid notification"),
    (TARGET, "", "", "invalid notification"),
    (TARGET, "Hello", "x" * 1001, "invalid notification"),
])
def test_invalid_requests_are_refused_before_the_server(launch, session, hub, server_factory,
                                                        target, title, body, error):
    server = server_factory(markup=True)
    send = "desktop_notification_send"
    app, window, answers = _run_commands(launch, session, hub, [send],
                                         target=target, title=title, body=body)
    assert answers[send] == [{"command": send, "error": error}]
    assert server.notified == []
    _still_running(app)


def test_a_server_that_never_answers_times_out(launch, session, hub, server_factory):
    # Each of the two pages asks for the permission as it starts (the page's Notification
    # interface); those two are answered, then the server answers nothing more.
    server = server_factory(markup=True, answer=False, info_answers=2)
    send, permission = "desktop_notification_send", "desktop_notification_permission"
    started = time.monotonic()
    app, window, answers = _run_commands(launch, session, hub, [permission, send], timeout=90,
                                         target=TARGET, title="Hello", body="there")
    assert answers[permission] == [{"command": permission,
                                    "error": "notification settings timed out"}]
    assert answers[send] == [{"command": send, "error": "notification delivery timed out"}]
    assert time.monotonic() - started >= 30
    assert len(server.notified) == 1
    _still_running(app)


def test_the_pages_notification_interface_uses_the_server_without_a_click_path(
        launch, session, hub, server_factory):
    server = server_factory(markup=True)
    app, window, answers = _run_commands(launch, session, hub,
                                         ["page_permission", "page_notification"],
                                         title="From the page", body=MARKUP_BODY)
    assert answers["page_permission"] == [{"command": "page_permission",
                                           "answer": {"answer": "granted",
                                                      "permission": "granted"}}]
    assert answers["page_notification"] == [{"command": "page_notification",
                                             "answer": "granted"}]
    (sent,) = server.notified
    assert sent["summary"] == "From the page"
    assert sent["body"] == "&lt;b&gt;Ada&lt;/b&gt; &amp; &lt;i&gt;co&lt;/i&gt;"
    assert sent["replaces_id"] == 0

    before = len(hub.requests())
    server.click(sent["id"])
    time.sleep(1.5)
    assert [r["path"] for r in hub.requests()[before:]
            if not r["path"].startswith("/__devhub")] == []
    _still_running(app)

"""The desktop commands from the dev hub's /desktop page in the real app: the unread count on the
tray (read over D-Bus) and the launcher badge signal, argument errors, and the update channel
with its environment variable. The page's buttons are driven with the keyboard."""

from __future__ import annotations

import time

import pytest

import xwin
from harness import wait_for

START_TIMEOUT = 60

# Keyboard order of the page's controls from the top of the document.
TABS_TO_CHANNEL = 3
TABS_TO_COUNT = 5


def _keys(display: str, window, keys: list[str], pause: float = 0.08) -> None:
    """Like xwin.press_keys, with "Shift_L+Tab" style chords."""
    xtest = xwin._xtest()
    with xwin._display(display) as dpy:
        xtest.XTestFakeMotionEvent(dpy, -1, max(window.x, 0) + window.width // 2,
                                   max(window.y, 0) + min(window.height // 2, 300), 0)
        xwin._x11.XSync(dpy, 0)
        time.sleep(pause)
        for key in keys:
            codes = [xwin._x11.XKeysymToKeycode(dpy, xwin._x11.XStringToKeysym(part.encode()))
                     for part in key.split("+")]
            if 0 in codes:
                raise ValueError(f"no key code for {key!r}")
            for code in codes:
                xtest.XTestFakeKeyEvent(dpy, code, 1, 0)
            for code in reversed(codes):
                xtest.XTestFakeKeyEvent(dpy, code, 0, 0)
            xwin._x11.XSync(dpy, 0)
            time.sleep(pause)


class Badge:
    """Records com.canonical.Unity.LauncherEntry Update signals on the session bus."""

    def __init__(self, bus_address: str) -> None:
        import gi

        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib

        self._GLib = GLib
        self.signals: list[tuple[str, dict]] = []
        from dbus_service import connect

        self.connection = connect(bus_address)
        self.subscription = self.connection.signal_subscribe(
            None, "com.canonical.Unity.LauncherEntry", "Update", None, None,
            Gio.DBusSignalFlags.NONE, self._on_signal)

    def _on_signal(self, _conn, _sender, _path, _iface, _name, params) -> None:
        app_uri, props = params.unpack()
        self.signals.append((app_uri, props))

    def pump(self) -> None:
        context = self._GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def close(self) -> None:
        self.connection.signal_unsubscribe(self.subscription)
        self.connection.close_sync(None)


@pytest.fixture
def badge(session):
    recorder = Badge(session.bus_address)
    yield recorder
    recorder.close()


def _ready_app(launch, session, hub, env=None):
    app = launch(env=env)
    window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                      and w, START_TIMEOUT, what="the main window on screen")
    wait_for(lambda: hub.events("loaded"), START_TIMEOUT, what="the hub page")
    if not hub.events("loaded")[0]["detail"].get("bridge"):
        pytest.skip("this build offers pages no IPC bridge")
    wait_for(lambda: any(e["detail"]["command"] == "desktop_ready"
                         for e in hub.events("invoke_resolved")), 15,
             what="the hub page to report ready")
    return app, window


def _set_count_and_send(session, window, text: str, first: bool) -> None:
    keys = ["Tab"] * TABS_TO_COUNT if first else ["Shift_L+Tab"]
    keysyms = {"-": "minus", ".": "period"}
    keys += ["End"] + ["BackSpace"] * 12 + [keysyms.get(c, c) for c in text] + ["Tab", "Return"]
    _keys(session.display, window, keys)


def test_unread_counts_reach_the_tray_and_the_badge(launch, session, hub, tray, badge):
    _app, window = _ready_app(launch, session, hub)
    item = tray.wait_item()
    expected = [  # count typed, tooltip (indicator title), label beside the icon, badge
        ("1", "Vornix: 1 unread", "1", (1, True)),
        ("10000", "Vornix: 9999 unread", "9999", (9999, True)),
        ("4294967295", "Vornix: 9999 unread", "9999", (9999, True)),
        ("0", "Vornix", "", (0, False)),
    ]
    for index, (text, tooltip, label, (count, visible)) in enumerate(expected):
        before = len(hub.answers("desktop_unread"))
        _set_count_and_send(session, window, text, first=index == 0)
        wait_for(lambda: len(hub.answers("desktop_unread")) > before, 15,
                 what=f"desktop_unread {text} to be answered")
        answer = hub.answers("desktop_unread")[-1]
        assert "answer" in answer and answer["answer"] is None, answer
        props = wait_for(lambda: (p := tray.properties(item))["Title"] == tooltip and p, 10,
                         what=f"the tray tooltip {tooltip!r}")
        assert props.get("XAyatanaLabel", "") == label

        def badge_seen():
            badge.pump()
            return badge.signals and badge.signals[-1][1].get("count") == count and \
                badge.signals[-1][1].get("count-visible") == visible
        wait_for(badge_seen, 10, what=f"the badge signal for {count}")
        assert badge.signals[-1][0].startswith("application://")

    # Counts that are not integers from 0 to 4294967295 are argument errors and change nothing
    # (the page sends Number(text): "x" goes as null).
    signals = len(badge.signals)
    for text in ("-1", "1.5", "4294967296", "x"):
        before = len(hub.answers("desktop_unread"))
        _set_count_and_send(session, window, text, first=False)
        wait_for(lambda: len(hub.answers("desktop_unread")) > before, 15,
                 what=f"desktop_unread {text} to be answered")
        answer = hub.answers("desktop_unread")[-1]
        assert "error" in answer and "count" in answer["error"], answer
    assert tray.properties(item)["Title"] == "Vornix"
    badge.pump()
    assert len(badge.signals) == signals


@pytest.mark.parametrize("value, answer", [
    (None, {"answer": {"compiled": "stable", "override": None}}),
    ("beta", {"answer": {"compiled": "stable", "override": "beta"}}),
    ("BETA", {"error": "invalid distribution channel"}),
])
def test_channel_reports_the_compiled_channel_and_the_override(launch, session, hub, value, answer):
    env = {} if value is None else {"VORNIX_DESKTOP_UPDATE_CHANNEL": value}
    _app, window = _ready_app(launch, session, hub, env=env)
    _keys(session.display, window, ["Tab"] * TABS_TO_CHANNEL + ["Return"])
    wait_for(lambda: hub.answers("desktop_channel"), 15, what="desktop_channel to be answered")
    got = hub.answers("desktop_channel")[0]
    got.pop("command")
    assert got == answer


def test_a_frame_from_another_origin_reaches_no_command(launch, session, hub, tray, badge):
    # The service domain's pages are granted the hub's commands, so only the bridge's top-frame
    # rule stands between this frame and desktop_unread. (A frame from a host outside the hub's
    # never loads at all: the navigation policy hands it to the browser.)
    frame_host = "vornix.test"
    hub.navigate_next_page_to(f"https://hub.vornix.test/frames?frame={frame_host}&count=3")
    _ready_app(launch, session, hub)
    item = tray.wait_item()
    probes = wait_for(lambda: hub.events("probe"), START_TIMEOUT, what="the frame's probe")
    assert probes[0]["host"] == frame_host
    found = probes[0]["detail"]
    assert found["own_bridge"] == "undefined"
    assert found["handler"] is False
    for way in ("parent_invoke", "top_invoke", "parent_document"):
        assert found[way]["threw"] == "SecurityError", (way, found[way])
    assert found["bound"] is False and found["replied"] is False

    # The page's own call, made after the frame's attempts, goes through.
    wait_for(lambda: [a for a in hub.answers("desktop_unread") if "answer" in a], 15,
             what="the page's own desktop_unread")
    assert hub.answers("desktop_unread") == [
        {"command": "desktop_unread", "answer": None}]
    wait_for(lambda: tray.properties(item)["Title"] == "Vornix: 3 unread", 10,
             what="the tray tooltip for the page's count")
    wait_for(lambda: (badge.pump(), badge.signals)[1], what="the badge signal for the count")
    assert [props.get("count") for _uri, props in badge.signals] == [3]

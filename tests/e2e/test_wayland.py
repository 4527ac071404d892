"""The app as a native Wayland client, the session most desktops start today: weston (its X11
backend, inside Xvfb) at scale 2, with the accessibility bus, WAYLAND_DISPLAY set and nothing
forcing X11, so the toolkit picks Wayland itself. The main journeys run once here (their
details are the X11 tests' business): start and the hub page's readiness, the tray without a
host and with one that appears later, a forwarded deep link, the sign-in road, a notification's
click, the offline page and its retry from the keyboard, and a restart."""

from __future__ import annotations

import re
import struct
import urllib.parse

import pytest

import xwin
from harness import (
    HUB_BACKGROUND, OFFLINE_BACKGROUND, FakeWatcher, Home, Session, Tray, Weston, Xvfb, act_until,
    colour_share, messages, screenshot, wait_for, wait_log)
from test_notifications import server_factory  # noqa: F401 (a fixture)

START_TIMEOUT = 60
SCALE = 2
HUB_HOST = "hub.vornix.test"
SIGN_IN_START = f"https://{HUB_HOST}/api/desktop/auth/start"
TOKEN = "wayland-Token.of_the-user9"
SCOPE = "d" * 64
TARGET = f"hub://activity?slug=acme&scope={SCOPE}&event=chat:general"
ACTIVATION = f"/desktop/activate?slug=acme&scope={SCOPE}&event=chat%3Ageneral"
RESTART_PAGE = "/desktop?" + urllib.parse.urlencode({"run": "plugin:process|restart"})


@pytest.fixture
def display():
    # Weston's output is 1400 x 1000 logical pixels, twice that in the X server's.
    server = Xvfb(size="2800x2000x24").start()
    yield server.display
    server.stop()


@pytest.fixture
def weston(display, scratch):
    compositor = Weston(display, scratch / "weston", scale=SCALE).start()
    yield compositor
    compositor.stop()


@pytest.fixture
def session(display, bus, hub, weston) -> Session:
    return Session(display=display, bus_address=bus, hub=hub, wayland=weston.address,
                   accessibility=True)


def hub_paths(hub) -> list[str]:
    return [r["path"] for r in hub.requests() if r["host"] == HUB_HOST]


def wait_path(hub, path: str, since: int = 0) -> int:
    """Waits for a request of `path` (with its query) on the hub host from index `since` on;
    returns its index."""
    def find():
        for index, r in enumerate(hub.requests()[since:], since):
            if r["host"] == HUB_HOST and r["path"] == path:
                return index + 1
        return None
    return wait_for(find, START_TIMEOUT, what=f"a request of {path}") - 1


def wait_ready(hub, count: int = 1) -> None:
    wait_for(lambda: len([a for a in hub.answers("desktop_ready") if "answer" in a]) >= count,
             START_TIMEOUT, what="the hub page to report ready")


def wayland_toplevel(app) -> list[str]:
    """The app ids the app gave its toplevels, from its Wayland protocol log (WAYLAND_DEBUG)."""
    return re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)', app.stderr())


def shot_when(session, path, colour) -> None:
    """Screenshots the screen until a page's background covers a fifth of it (the window
    covers most of the compositor's output)."""
    wait_for(lambda: colour_share(screenshot(session.display, path), colour) >= 0.2,
             START_TIMEOUT * 2, interval=0.5, what=f"{path.name}: the page on screen")


def own_warnings(app) -> list[str]:
    """GLib warnings and criticals of the app's own process (the web process has its own)."""
    return [line for line in app.stderr().splitlines()
            if re.search(r"\(app\.vornix\.hub\.desktop:\d+\): .*(WARNING|CRITICAL)", line)]


def png_size(path) -> tuple[int, int]:
    with open(path, "rb") as f:
        header = f.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", header[16:24])


def on_wayland(launch, **options):
    return launch(env={"WAYLAND_DEBUG": "client", **options.pop("env", {})}, **options)


def test_start_tray_deep_link_sign_in_and_notification_on_wayland(
        launch, session, hub, home, scratch, artifacts, server_factory):
    home.install_fake_browser()
    server = server_factory(markup=True)
    # The first page starts desktop sign-in, as a person's click on "Sign in" would.
    hub.navigate_next_page_to(SIGN_IN_START)
    app = on_wayland(launch)

    # A Wayland client by the toolkit's own choice: a toplevel with the entry's name as app id,
    # and no window on the X server beside it.
    wait_ready(hub)
    wait_for(lambda: wayland_toplevel(app), START_TIMEOUT, what="the Wayland toplevel")
    assert set(wayland_toplevel(app)) == {"app.vornix.hub.desktop"}
    assert xwin.top_levels(session.display, app.pid) == []
    compositor = xwin.largest_window(session.display)
    shot_when(session, artifacts / "wayland-scale2.png", HUB_BACKGROUND)

    # The sign-in start went to the default browser.
    wait_for(lambda: home.browser_urls(), START_TIMEOUT, what="the default browser to be asked")
    assert home.browser_urls() == [SIGN_IN_START]

    # No tray host yet (stock GNOME has none): no stand-in icon, no warning. A host that comes
    # later finds the item, whose image is large enough for scale 2.
    assert own_warnings(app) == []
    watcher = FakeWatcher(session.env(Home(scratch / "watcher-home"))).start()
    try:
        tray = Tray(session.bus_address)
        item = tray.wait_item(START_TIMEOUT)
        props = tray.properties(item)
        assert props["Title"] == "Vornix"
        icon = props["IconName"]
        assert icon.startswith("/") and min(png_size(icon)) >= 64, icon
        assert [p.get("label") for _, p in tray.menu(item)] == ["Open Vornix", "Quit Vornix"]
        tray.close()
    finally:
        watcher.stop()

    # Later launches hand their links, and their launcher's activation token, to the app: a
    # deep link, then the sign-in link the browser comes back with.
    second = on_wayland(launch, args=["hub://open?path=/acme/chat%3Fthread%3DW1"],
                        env={"XDG_ACTIVATION_TOKEN": "weston-token-1"})
    assert second.wait(30) == 0, second.stderr()[-2000:]
    wait_path(hub, "/acme/chat?thread=W1")
    third = on_wayland(launch, args=[f"zelhub://auth/sso?token={TOKEN}&returnTo=%2Facme%2Fchat"],
                       env={"DESKTOP_STARTUP_ID": "launcher-2_TIME1234"})
    assert third.wait(30) == 0, third.stderr()[-2000:]
    landed = wait_path(hub, f"/desktop/sso?token={TOKEN}&returnTo=%2Facme%2Fchat")

    # From the landing page's link back to the hub page, which sends a notification; its click
    # opens the activity in the window.
    hub.navigate_next_page_to("/desktop?" + urllib.parse.urlencode(
        {"run": "desktop_notification_send", "target": TARGET, "title": "On Wayland",
         "body": "hello"}))
    wait_path(hub, "/hub.css", landed)
    act_until(lambda: xwin.press_keys(session.display, compositor, ["Tab", "Return"]),
              lambda: server.notified, "the landing page's link to the notifying hub page")
    assert server.notified[-1]["hints"].get("desktop-entry") == "app.vornix.hub.desktop"
    server.click(server.notified[-1]["id"])
    wait_path(hub, ACTIVATION, landed)

    msgs = messages(home.log_lines())
    assert sum(m.startswith("event=app_start") for m in msgs) == 1, msgs
    assert msgs.count("event=deep_link_navigation_dispatched") == 3, msgs
    assert not [m for m in msgs if "failed" in m], msgs
    assert own_warnings(app) == []
    assert app.running(), app.stderr()[-3000:]


def test_offline_page_retry_from_the_keyboard_and_restart_on_wayland(launch, session, hub, home,
                                                                   artifacts):
    hub.set_mode("never-ready")
    app = on_wayland(launch)
    wait_for(lambda: wayland_toplevel(app), START_TIMEOUT, what="the Wayland toplevel")
    # The watchdog shows the offline page.
    shot_when(session, artifacts / "wayland-offline.png", OFFLINE_BACKGROUND)

    # Keys reach the compositor's window on the X server, which hands them to the app: Tab and
    # Enter retry. The hub page that comes back asks for a restart, as after an update.
    compositor = xwin.largest_window(session.display)
    since = len(hub.requests())
    hub.set_mode("normal")
    hub.navigate_next_page_to(RESTART_PAGE)
    act_until(lambda: xwin.press_keys(session.display, compositor, ["Tab", "Return"]),
              lambda: any(r["path"] == "/desktop" for r in hub.requests()[since:]),
              "Tab and Enter on the offline page to retry")
    restart = wait_path(hub, RESTART_PAGE, since)
    wait_log(home, lambda m: sum(x.startswith("event=app_start") for x in m) >= 2,
             START_TIMEOUT, "the restarted app's event=app_start line")
    restarted = wait_path(hub, "/desktop", restart + 1)
    restarted = hub.requests()[restarted]["time"]
    wait_for(lambda: len(wayland_toplevel(app)) >= 2, START_TIMEOUT,
             what="the restarted app's Wayland toplevel")
    # The restarted app's hub page reports ready. (The restarting page's own report goes out
    # with a keepalive fetch as the app replaces itself, so it may never arrive: not counted.)
    wait_for(lambda: [e for e in hub.events()
                      if e.get("event") == "invoke_resolved" and e["time"] > restarted
                      and e["detail"].get("command") == "desktop_ready"],
             START_TIMEOUT, what="the restarted app's hub page to report ready")
    assert app.running(), app.stderr()[-3000:]

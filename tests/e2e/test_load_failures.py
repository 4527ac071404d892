"""A hub page that cannot be loaded gives way to the offline page at once, never to the engine's
error page; a hub page with an HTTP error status is still the hub's page."""

from __future__ import annotations

import subprocess
import time

import pytest

import xwin
from conftest import WATCHDOG_SECONDS
from harness import (
    HUB_BACKGROUND, OFFLINE_BACKGROUND, act_until, colour_share, messages, screenshot, wait_for)

START_TIMEOUT = 60
HUB = "https://hub.vornix.test"
KNOWN_EVENTS = {"event=app_start", "event=page_load"}


def _window(session, app):
    return wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                    and w, START_TIMEOUT, what="the main window on screen")


def _region(window):
    return window.x, window.y, window.width, window.height


def _dark_share(png, region) -> float:
    """Share of the pixels in region x, y, w, h that are dark (text)."""
    x, y, w, h = region
    out = subprocess.run(
        ["convert", str(png), "-crop", f"{w}x{h}+{max(x, 0)}+{max(y, 0)}", "+repage",
         "-colorspace", "Gray", "-threshold", "40%", "-format", "%[fx:1-mean]", "info:"],
        check=True, capture_output=True, text=True, timeout=30)
    return float(out.stdout.strip())


def _offline_without_engine_page(session, artifacts, window, tag):
    """Screenshots until the offline page fills the window; fails if anything with text (the
    engine's error page) was on screen in the page area before it."""
    page_area = (window.x, window.y + 60, window.width, window.height - 60)
    seen_text = []
    path = artifacts / f"{tag}.png"

    def check():
        screenshot(session.display, path)
        if colour_share(path, OFFLINE_BACKGROUND, _region(window)) >= 0.5:
            return True
        # Text on a light page; a window not painted yet is all black and shows nothing.
        if 0.002 < _dark_share(path, page_area) < 0.5:
            seen_text.append(path.rename(artifacts / f"{tag}-text-{len(seen_text)}.png"))
        return False

    wait_for(check, START_TIMEOUT, interval=0.1, what=f"{tag}: the offline page")
    assert seen_text == [], "something else was shown before the offline page"


def _log_as_specified(home):
    msgs = messages(home.log_lines())
    assert {m.split(" ")[0] for m in msgs} <= KNOWN_EVENTS, msgs


@pytest.mark.parametrize("env_ca", [False, True], ids=["unreachable", "wrong-certificate"])
def test_a_hub_that_cannot_be_loaded_shows_the_offline_page(launch, session, hub, home,
                                                            artifacts, env_ca):
    if env_ca:
        # The server's certificate is not the one the app was told to accept for the hub.
        app = launch(env={"VORNIX_TEST_CA": hub.info["authority"]})
    else:
        hub.set_mode("unreachable")
        app = launch()
    window = _window(session, app)
    _offline_without_engine_page(session, artifacts, window, "offline")
    assert hub.events("loaded") == []
    # Past the watchdog's delay: still the offline page, and only two documents were ever
    # loaded, the failed hub page and the offline page (no engine error page between them).
    time.sleep(WATCHDOG_SECONDS + 1)
    path = screenshot(session.display, artifacts / "offline-later.png")
    assert colour_share(path, OFFLINE_BACKGROUND, _region(window)) >= 0.5
    assert messages(home.log_lines()).count("event=page_load phase=Started") == 2
    assert app.running()
    _log_as_specified(home)


def test_a_ready_hub_page_that_fails_to_load_later_shows_the_offline_page_and_retry_works(
        launch, session, hub, home, artifacts):
    # The entry page reports ready (no watchdog will act), then goes to a hub page that cannot
    # be reached.
    hub.navigate_next_page_to(f"{HUB}/desktop?devhub-mode=unreachable")
    app = launch()
    window = _window(session, app)
    wait_for(lambda: hub.events("loaded"), START_TIMEOUT, what="the entry page")
    if not hub.events("loaded")[0]["detail"].get("bridge"):
        pytest.skip("this build offers pages no IPC bridge; the hub page would not report ready")
    _offline_without_engine_page(session, artifacts, window, "offline")

    entry_requests = len(hub.requests("/desktop"))
    # The offline page's only control: Retry.
    act_until(lambda: xwin.press_keys(session.display, window, ["Tab", "Return"]),
              lambda: len(hub.requests("/desktop")) > entry_requests,
              "the retry to load the hub's entry page again")
    path = artifacts / "hub-again.png"

    def hub_shown():
        screenshot(session.display, path)
        return colour_share(path, HUB_BACKGROUND, _region(window)) >= 0.3

    wait_for(hub_shown, 30, interval=0.2, what="the hub page again")
    _log_as_specified(home)


def test_a_hub_error_status_shows_the_hubs_own_page(launch, session, hub, home, artifacts):
    hub.navigate_next_page_to(f"{HUB}/status?code=503")
    app = launch()
    window = _window(session, app)
    wait_for(lambda: [e for e in hub.events("loaded") if e.get("page") == "/status"],
             START_TIMEOUT, what="the hub's error page to load")
    time.sleep(WATCHDOG_SECONDS + 1)
    path = screenshot(session.display, artifacts / "status.png")
    assert colour_share(path, HUB_BACKGROUND, _region(window)) >= 0.3
    assert colour_share(path, OFFLINE_BACKGROUND, _region(window)) < 0.1
    _log_as_specified(home)

"""A hub page that never reports ready gives way to the embedded offline page."""

from __future__ import annotations

import time

import pytest

import xwin
from conftest import WATCHDOG_SECONDS
from harness import (
    HUB_BACKGROUND, OFFLINE_BACKGROUND, Home, colour_share, colour_shares, differing_share,
    act_until, messages, screenshot, wait_for)

START_TIMEOUT = 60


def _region(window: xwin.TopLevel) -> tuple[int, int, int, int]:
    return window.x, window.y, window.width, window.height


def _shot_when(session, artifacts, name, window, colour, share, timeout):
    """Screenshots the display until `colour` covers `share` of the window; returns the file."""
    path = artifacts / f"{name}.png"

    def check():
        screenshot(session.display, path)
        return colour_share(path, colour, _region(window)) >= share

    wait_for(check, timeout, interval=0.1, what=f"{name}: {share:.0%} of the window in {colour}")
    return path


def _first_page_on_screen(session, artifacts, tag, window, timeout):
    """Screenshots until the hub page or the offline page fills the window.

    Returns the hub page's screenshot, or None when the offline page came first: the hub page
    is on screen only from its first paint to the watchdog, a short while on a busy machine."""
    path = artifacts / f"{tag}-hub.png"

    def check():
        screenshot(session.display, path)
        hub_share, offline_share = colour_shares(path, [HUB_BACKGROUND, OFFLINE_BACKGROUND],
                                                 _region(window))
        return "hub" if hub_share >= 0.3 else "offline" if offline_share >= 0.5 else None

    first = wait_for(check, timeout, interval=0.05, what=f"{tag}: a page on screen")
    if first == "hub":
        return path
    path.unlink()
    return None


def _run_until_offline(launch, session, hub, artifacts, home: Home, tag: str):
    app = launch(home=home)
    window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                      and w, START_TIMEOUT, what="the main window on screen")
    hub_shot = _first_page_on_screen(session, artifacts, tag, window,
                                     START_TIMEOUT + WATCHDOG_SECONDS)
    offline_shot = _shot_when(session, artifacts, f"{tag}-offline", window, OFFLINE_BACKGROUND,
                              0.5, WATCHDOG_SECONDS + 30)
    assert app.running()
    lines = home.log_lines()
    xwin.request_close(session.display, window.id)
    assert app.wait(20) == 0, app.stderr()[-3000:]
    return hub_shot, offline_shot, _region(window), messages(lines)


def test_unready_hub_gives_way_to_the_offline_page_in_english_and_korean(
        launch, session, hub, artifacts, scratch):
    hub.set_mode("never-ready")
    shots = {}
    for tag, lang in (("en", "en_US.UTF-8"), ("ko", "ko_KR.UTF-8")):
        home = Home(scratch / f"home-{tag}", lang=lang)
        hub_shot, offline_shot, region, msgs = _run_until_offline(
            launch, session, hub, artifacts, home, tag)
        shots[tag] = offline_shot
        # The hub page was loaded in the window (its script reported) before it was replaced.
        assert len(hub.events("loaded")) == (1 if tag == "en" else 2)
        if hub_shot is not None:
            # On screen, too: little of the hub page is left where the offline page now is.
            assert differing_share(hub_shot, offline_shot, region) > 0.5
        # The offline page is a page load of its own, logged like any other.
        assert msgs.count("event=page_load phase=Started") >= 2
        assert msgs.count("event=page_load phase=Finished") >= 2
        # Only the watchdog navigated: the hub saw one entry-page request per run.
        assert len(hub.requests("/desktop")) == (1 if tag == "en" else 2)

    # Same page, other language: the texts differ, the background does not.
    assert differing_share(shots["en"], shots["ko"], region) > 0.002
    # The web view's language follows the locale (the hub page reports navigator.language).
    languages = [e["detail"]["language"].lower() for e in hub.events("loaded")]
    assert [lang[:2] for lang in languages] == ["en", "ko"], languages


def test_hub_page_that_reports_ready_stays(launch, session, hub, artifacts, home):
    app = launch()
    window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                      and w, START_TIMEOUT, what="the main window on screen")
    wait_for(lambda: hub.events("loaded"), START_TIMEOUT, what="the hub page")
    if not hub.events("loaded")[0]["detail"].get("bridge"):
        pytest.skip("this build offers pages no IPC bridge, so the hub cannot report ready")
    wait_for(lambda: [e for e in hub.events("invoke_resolved")
                      if e["detail"]["command"] == "desktop_ready"], 15,
             what="desktop_ready to be answered")

    time.sleep(WATCHDOG_SECONDS + 2)
    shot = screenshot(session.display, artifacts / "hub-after-watchdog.png")
    assert colour_share(shot, HUB_BACKGROUND, _region(window)) >= 0.3
    assert messages(home.log_lines()).count("event=page_load phase=Started") == 1
    assert len(hub.requests("/desktop")) == 1


def test_retry_on_the_offline_page_brings_the_hub_back(launch, session, hub, artifacts, home):
    hub.set_mode("never-ready")
    app = launch()
    window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                      and w, START_TIMEOUT, what="the main window on screen")
    _shot_when(session, artifacts, "offline", window, OFFLINE_BACKGROUND, 0.5,
               START_TIMEOUT + WATCHDOG_SECONDS)
    if not hub.events("loaded")[0]["detail"].get("bridge"):
        pytest.skip("this build offers pages no IPC bridge, so a retry cannot reach the shell")

    entry_requests = len(hub.requests("/desktop"))
    hub.set_mode("normal")
    # The offline page's only control: Retry.
    act_until(lambda: xwin.press_keys(session.display, window, ["Tab", "Return"]),
              lambda: len(hub.requests("/desktop")) > entry_requests,
              "the retry to load the hub's entry page again")
    _shot_when(session, artifacts, "hub-again", window, HUB_BACKGROUND, 0.3, 30)
    wait_for(lambda: any(e["detail"]["command"] == "desktop_ready"
                         for e in hub.events("invoke_resolved")), 15,
             what="the hub page to report ready")
    # Ready in time: the re-armed watchdog leaves the hub page alone.
    time.sleep(WATCHDOG_SECONDS + 2)
    after = screenshot(session.display, artifacts / "hub-after-watchdog.png")
    assert colour_share(after, HUB_BACKGROUND, _region(window)) >= 0.3
    xwin.request_close(session.display, window.id)
    assert app.wait(20) == 0, app.stderr()[-3000:]

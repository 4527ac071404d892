"""Frames inside hub pages load in place and never reach the default browser; the top-level
document's foreign links and redirects still do, exactly once."""

from __future__ import annotations

import time

import pytest

import xwin
from harness import messages, wait_for

START_TIMEOUT = 60
HUB = "https://hub.vornix.test"


def _start_on(launch, session, hub, home, url):
    """Starts the app with a fake default browser; the entry page then goes to `url` by script."""
    home.install_fake_browser()
    hub.navigate_next_page_to(url)
    app = launch()
    window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                      and w, START_TIMEOUT, what="the main window on screen")
    # The entry page goes on once ready (its own "navigating" report may be lost as it leaves).
    wait_for(lambda: [e for e in hub.events("loaded") if e.get("page") == "/desktop"],
             START_TIMEOUT, what="the entry page")
    if not hub.events("loaded")[0]["detail"].get("bridge"):
        pytest.skip("this build offers pages no IPC bridge; the hub page would not report ready")
    return app, window


def _requests(hub, host, path=None):
    return [r for r in hub.requests() if r["host"] == host and (path is None or r["path"] == path)]


@pytest.mark.parametrize("foreign, same_origin", [(1, False), (10, False), (0, True), (3, True)],
                         ids=["one-foreign-frame", "ten-foreign-frames", "same-origin-frame",
                              "foreign-and-same-origin-frames"])
def test_frames_load_in_place_and_open_no_browser(launch, session, hub, home, foreign,
                                                  same_origin):
    query = f"frames={foreign}" + ("&same=1" if same_origin else "")
    _start_on(launch, session, hub, home, f"{HUB}/embed?{query}")
    wait_for(lambda: [e for e in hub.events("loaded") if e.get("page") == "/embed"],
             START_TIMEOUT, what="the hub page with the frames")

    # Each foreign frame's document was fetched and shown: its page asks for its style sheet.
    wait_for(lambda: len({r["path"] for r in _requests(hub, "elsewhere.test")
                          if r["path"].startswith("/embedded?")}) == foreign, 20,
             what="every foreign frame to be fetched")
    if foreign:
        wait_for(lambda: _requests(hub, "elsewhere.test", "/hub.css"), 20,
                 what="a foreign frame's document to be shown")
    if same_origin:
        wait_for(lambda: [e for e in hub.events("loaded") if e.get("page") == "/embedded-frame"],
                 20, what="the same-origin frame to load and run")
    time.sleep(2)
    assert home.browser_urls() == []
    msgs = messages(home.log_lines())
    assert "event=browser_handoff_queued" not in msgs
    assert not [m for m in msgs if "failed" in m]
    # The frames never replaced the hub page: one top-level load after the entry page.
    assert msgs.count("event=page_load phase=Started") == 2


def test_a_click_on_a_foreign_link_opens_the_browser_once(launch, session, hub, home):
    _, window = _start_on(launch, session, hub, home, f"{HUB}/links")
    wait_for(lambda: [e for e in hub.events("loaded") if e.get("page") == "/links"],
             START_TIMEOUT, what="the page of links")
    time.sleep(0.5)
    # The link fills the page's width from y 100 to 250; the menu bar sits above the page.
    xwin.click(session.display, max(window.x, 0) + window.width // 2, max(window.y, 0) + 200)

    wait_for(lambda: home.browser_urls(), 20, what="the default browser to be asked")
    time.sleep(2)
    assert home.browser_urls() == ["https://elsewhere.test/clicked?x=1&y=2"]
    # The window stayed where it was: the foreign page was never fetched by it, and the page of
    # links was not loaded again.
    assert _requests(hub, "elsewhere.test") == []
    assert len([e for e in hub.events("loaded") if e.get("page") == "/links"]) == 1
    assert "event=browser_handoff_queued" not in messages(home.log_lines())


@pytest.mark.parametrize("target, handed_off, handoff_panel", [
    ("https://elsewhere.test/moved%3Fa%3D1", "https://elsewhere.test/moved?a=1", False),
    ("/api/desktop/auth/start", f"{HUB}/api/desktop/auth/start", True),
], ids=["to-a-foreign-page", "to-the-sign-in-start"])
def test_a_redirect_of_the_top_level_page_is_handed_off(launch, session, hub, home, target,
                                                        handed_off, handoff_panel):
    _start_on(launch, session, hub, home, f"{HUB}/redirect?to={target}")
    wait_for(lambda: home.browser_urls(), START_TIMEOUT, what="the default browser to be asked")
    time.sleep(2)
    assert home.browser_urls() == [handed_off]
    # Decided when the redirect was announced, before the web view followed it.
    assert _requests(hub, "elsewhere.test") == []
    assert not _requests(hub, "hub.vornix.test", "/api/desktop/auth/start")
    msgs = messages(home.log_lines())
    assert msgs.count("event=browser_handoff_queued") == (1 if handoff_panel else 0)


def test_a_frame_handing_off_in_a_loop_opens_the_browser_once_and_clicks_still_do(
        launch, session, hub, home):
    """A frame of another site that hands the sign-in start to the browser again and again, with
    no person involved: one launch per ten seconds goes through, the rest are dropped and counted
    in one Warn line. A person's clicks meanwhile all reach the browser."""
    tries = 6
    _, window = _start_on(launch, session, hub, home, f"{HUB}/links?launcher={tries}")
    wait_for(lambda: hub.events("launcher_done"), START_TIMEOUT,
             what="the frame to finish its hand-offs")
    assert hub.events("launcher_done")[0]["detail"] == {"tried": tries}

    # Two clicks on the foreign link, right after the frame's launches.
    x, y = max(window.x, 0) + window.width // 2, max(window.y, 0) + 200
    clicked = "https://elsewhere.test/clicked?x=1&y=2"
    for n in (1, 2):
        xwin.click(session.display, x, y)
        wait_for(lambda: home.browser_urls().count(clicked) == n, 20,
                 what=f"click {n} to reach the browser")

    prefix = "event=browser_launches_dropped count="

    def settled():
        msgs = messages(home.log_lines())
        handed = [u for u in home.browser_urls() if u.startswith(f"{HUB}/api/desktop/auth/start")]
        dropped = sum(int(m[len(prefix):]) for m in msgs if m.startswith(prefix))
        return (handed, dropped, msgs) if handed and len(handed) + dropped == tries else None

    # The count comes when the ten seconds of the first launch are over.
    handed, dropped, msgs = wait_for(settled, 60, what="every hand-off to be opened or counted")
    assert dropped >= 1
    assert msgs.count("event=browser_handoff_queued") == len(handed)
    warn_lines = [line for line in home.log_lines() if prefix in line]
    assert warn_lines and all("[WARN]" in line for line in warn_lines), warn_lines
    assert home.browser_urls().count(clicked) == 2

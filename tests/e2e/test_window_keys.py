"""The window's keys in the real app: zoom kept across a restart, Ctrl+Q, and the reload keys,
which on the offline page retry."""

from __future__ import annotations

import json

import xwin
from conftest import WATCHDOG_SECONDS
from harness import APP_ID, OFFLINE_BACKGROUND, act_until, colour_share, screenshot, wait_for

START_TIMEOUT = 60


def shown_main_window(session, app):
    return wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable and w,
                    START_TIMEOUT, what="the main window on screen")


def widths(hub, event: str) -> list[int]:
    return [e["detail"]["width"] for e in hub.events(event)]


def test_zoom_is_kept_across_a_restart_and_ctrl_q_quits(launch, session, hub, home):
    app = launch()
    window = shown_main_window(session, app)
    wait_for(lambda: widths(hub, "loaded"), START_TIMEOUT, what="the hub page")
    normal = widths(hub, "loaded")[0]

    # Two steps in (110 %, 125 %): the page's CSS width shrinks each time.
    width = normal
    for step in (1, 2):
        act_until(lambda: xwin.press_chord(session.display, window, ["Control_L", "equal"]),
                  lambda: min(widths(hub, "resized"), default=normal) < width,
                  f"zoom step {step}")
        width = min(widths(hub, "resized"))
    zoomed = widths(hub, "resized")[-1]
    assert zoomed == width < normal

    act_until(lambda: xwin.press_chord(session.display, window, ["Control_L", "q"]),
              lambda: not app.running(), "Ctrl+Q to end the app")
    assert app.wait(20) == 0, app.stderr()[-3000:]
    kept = json.loads((home.root / "config" / APP_ID / "window.json").read_text())
    assert kept["main"]["zoom"] >= 1.25

    again = launch()
    shown_main_window(session, again)
    wait_for(lambda: len(widths(hub, "loaded")) >= 2, START_TIMEOUT, what="the hub page again")
    assert widths(hub, "loaded")[1] == zoomed


def test_reload_keys_retry_on_the_offline_page_and_reload_the_hub_page(
        launch, session, hub, artifacts):
    hub.set_mode("never-ready")
    app = launch()
    window = shown_main_window(session, app)
    region = (window.x, window.y, window.width, window.height)
    shot = artifacts / "offline.png"
    wait_for(lambda: colour_share(screenshot(session.display, shot), OFFLINE_BACKGROUND, region)
             >= 0.5, START_TIMEOUT + WATCHDOG_SECONDS, what="the offline page")

    hub.set_mode("normal")
    before = len(hub.requests("/desktop"))
    # F5 on the offline page is its Retry: the hub's entry page is asked for again and reports
    # ready to the watchdog the retry armed.
    act_until(lambda: xwin.press_keys(session.display, window, ["F5"]),
              lambda: len(hub.requests("/desktop")) > before, "F5 to retry")
    wait_for(lambda: any(e["detail"]["command"] == "desktop_ready"
                         for e in hub.events("invoke_resolved")), START_TIMEOUT,
             what="the hub page to report ready")

    # Ctrl+R on the hub page loads it again.
    before = len(hub.requests("/desktop"))
    act_until(lambda: xwin.press_chord(session.display, window, ["Control_L", "r"]),
              lambda: len(hub.requests("/desktop")) > before, "Ctrl+R to reload")
    xwin.request_close(session.display, window.id)
    assert app.wait(20) == 0, app.stderr()[-3000:]

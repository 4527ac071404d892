"""A web process that crashes or hangs never leaves the window blank: the hub page is loaded
again, and once its process keeps ending, the offline page takes its place until a retry."""

from __future__ import annotations

import os
import signal

import xwin
from harness import (
    HUB_BACKGROUND, OFFLINE_BACKGROUND, act_until, colour_share, messages, screenshot, wait_for,
    wait_log, web_processes)

START_TIMEOUT = 60
HUB = "https://hub.vornix.test"


def _window(session, app):
    return wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                    and w, START_TIMEOUT, what="the main window on screen")


def _region(window):
    return window.x, window.y, window.width, window.height


def _end_web_process(app_pid: int, gone: set[int], how: signal.Signals) -> set[int]:
    """Sends `how` to every web process of the app not in `gone` (an engine may keep a spare one
    beside the page's); waits until there is one. Returns the processes signalled.

    A crash is SIGABRT, as abort() makes it: the engine's script runtime catches SIGSEGV and
    SIGBUS for its WebAssembly memory and carries on after one that no fault caused."""
    targets = wait_for(lambda: web_processes(app_pid) - gone, START_TIMEOUT,
                       what="a web process of the app")
    for pid in targets:
        try:
            os.kill(pid, how)
        except ProcessLookupError:
            pass
    return targets


def _ends(home) -> list[str]:
    return [m for m in messages(home.log_lines()) if m.startswith("event=web_process_ended")]


def _loads(hub, page: str) -> int:
    return len([e for e in hub.events("loaded") if e.get("page") == page])


def _shot_until(session, artifacts, name, window, colour, share):
    path = artifacts / f"{name}.png"

    def check():
        screenshot(session.display, path)
        return colour_share(path, colour, _region(window)) >= share

    wait_for(check, START_TIMEOUT, interval=0.2, what=f"{name}: the window in {colour}")


def test_a_crashed_web_process_reloads_the_hub_until_it_keeps_crashing(
        launch, session, hub, home, artifacts):
    app = launch()
    window = _window(session, app)
    wait_for(lambda: hub.answers("desktop_ready"), START_TIMEOUT, what="the hub page ready")
    assert len(hub.requests("/desktop")) == 1

    gone = _end_web_process(app.pid, set(), signal.SIGABRT)
    # The hub page is asked for again and shown.
    wait_for(lambda: len(hub.requests("/desktop")) == 2, START_TIMEOUT,
             what="the hub page requested again")
    wait_for(lambda: len(hub.answers("desktop_ready")) == 2, START_TIMEOUT,
             what="the reloaded hub page ready")
    _shot_until(session, artifacts, "reloaded", window, HUB_BACKGROUND, 0.3)
    lines = wait_log(home, lambda m: "event=web_process_ended reason=crashed" in m, START_TIMEOUT,
                     what="the end in the log")
    assert "[WARN] event=web_process_ended reason=crashed" in "\n".join(lines)

    # Three more within the minute, killed or crashed alike (the engine tells no difference):
    # two more reloads, then the offline page.
    # Each once the page runs again: the engine itself cannot survive a web process that ends
    # while it is still being launched.
    for i, how in enumerate((signal.SIGKILL, signal.SIGABRT, signal.SIGKILL)):
        gone |= _end_web_process(app.pid, gone, how)
        if i < 2:
            wait_for(lambda: len(hub.answers("desktop_ready")) == 3 + i, START_TIMEOUT,
                     what="the reloaded hub page ready")
    _shot_until(session, artifacts, "offline", window, OFFLINE_BACKGROUND, 0.5)
    assert _ends(home) == ["event=web_process_ended reason=crashed"] * 4
    requests_before_retry = len(hub.requests("/desktop"))
    assert requests_before_retry == 4

    # Retry starts afresh: the hub page is back, and a crash then reloads it again.
    act_until(lambda: xwin.press_keys(session.display, window, ["Tab", "Return"]),
              lambda: len(hub.requests("/desktop")) > requests_before_retry,
              "the retry to load the hub's entry page again")
    ready = len(hub.answers("desktop_ready"))
    wait_for(lambda: len(hub.answers("desktop_ready")) > ready, START_TIMEOUT,
             what="the hub page ready after the retry")
    _shot_until(session, artifacts, "hub-again", window, HUB_BACKGROUND, 0.3)
    requests = len(hub.requests("/desktop"))
    gone |= _end_web_process(app.pid, gone, signal.SIGABRT)
    wait_for(lambda: len(hub.requests("/desktop")) > requests, START_TIMEOUT,
             what="the hub page reloaded after the retry")
    assert app.running()
    xwin.request_close(session.display, window.id)
    assert app.wait(20) == 0, app.stderr()[-3000:]


def test_a_hub_page_that_hangs_its_web_process_is_ended_and_reloaded(
        launch, session, hub, home, artifacts):
    hub.navigate_next_page_to(f"{HUB}/hang")
    app = launch()
    window = _window(session, app)
    wait_for(lambda: _loads(hub, "/hang") == 1, START_TIMEOUT, what="the hanging page")
    # Nobody touches the frozen window: the engine, which notices a hang only when input goes
    # unanswered, reports nothing, and the shell's own probes of the page find it.
    wait_for(lambda: _loads(hub, "/hang") == 2, START_TIMEOUT * 2,
             what="the hanging page to be ended and loaded again")
    first, second = [e for e in hub.events("loaded") if e.get("page") == "/hang"][:2]
    print(f"hung page loaded again after {second['time'] - first['time']:.1f} s")
    wait_log(home, lambda m: "event=web_process_ended reason=hung" in m, START_TIMEOUT,
             what="the hang in the log")
    assert _ends(home)[0] == "event=web_process_ended reason=hung"
    assert app.running()
    xwin.request_close(session.display, window.id)
    assert app.wait(20) == 0, app.stderr()[-3000:]

"""Start-up: the event lines of a run and what a second launch does."""

from __future__ import annotations

import datetime
import time

import xwin
from conftest import VERSION, WATCHDOG_SECONDS
from harness import LOG_LINE, messages, wait_for, wait_log

START_TIMEOUT = 60  # first WebKit start under the sanitizers included


def first_page_finished(msgs: list[str]) -> bool:
    return "event=page_load phase=Finished" in msgs


def test_start_logs_app_start_then_page_load_lines(launch, home, hub):
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    app = launch()
    lines = wait_log(home, first_page_finished, START_TIMEOUT, "the first page_load Finished")
    after = datetime.datetime.now(datetime.timezone.utc)
    assert app.running(), app.stderr()[-3000:]

    # Every line of the file has the exact format, in UTC, with the program's target.
    for line in lines:
        match = LOG_LINE.fullmatch(line)
        assert match, f"malformed log line: {line!r}"
        stamp = datetime.datetime.strptime(f"{match['date']} {match['time']}",
                                           "%Y-%m-%d %H:%M:%S").replace(
                                               tzinfo=datetime.timezone.utc)
        assert before <= stamp <= after, line
        assert "://" not in line

    assert lines[0].endswith(f"[zel_hub_desktop][INFO] event=app_start version={VERSION}")
    msgs = messages(lines)
    assert msgs.count(f"event=app_start version={VERSION}") == 1
    loads = [m for m in msgs if m.startswith("event=page_load")]
    assert loads[:2] == ["event=page_load phase=Started", "event=page_load phase=Finished"]
    # The page load the log reports is the hub's, reached through the proxy and trusted.
    assert hub.requests("/desktop")
    wait_for(lambda: hub.events("loaded"), 10, what="the hub page's script to run")


def test_second_launch_exits_0_and_changes_nothing(launch, home, session, tray):
    first = launch()
    wait_log(home, first_page_finished, START_TIMEOUT, "the first instance's page")
    item = tray.wait_item()
    window = wait_for(lambda: xwin.main_window(session.display, first.pid), 10,
                      what="the main window")
    # Past the watchdog, so the first instance's own navigation cannot be mistaken for one.
    time.sleep(WATCHDOG_SECONDS + 2)
    lines_before = home.log_lines()
    window = xwin.main_window(session.display, first.pid)

    second = launch()
    assert second.wait(30) == 0, second.stderr()[-3000:]
    time.sleep(1)

    assert first.running()
    assert home.log_lines() == lines_before
    assert xwin.top_levels(session.display, second.pid) == []
    assert xwin.main_window(session.display, first.pid) == window
    assert tray.items() == [item]

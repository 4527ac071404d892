"""The log file's one-file size rule, seen across two runs of the app."""

from __future__ import annotations

import pytest

import xwin
from conftest import VERSION
from harness import messages, wait_for, wait_log

LIMIT = 1_000_000
OLD_LINE = "[2020-01-01][00:00:00][zel_hub_desktop][INFO] event=old_run\n"


def _prefill(path, size: int) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    if size == 0:
        return
    count, rest = divmod(size, len(OLD_LINE))
    text = OLD_LINE * count
    if rest:
        text = text[:-1] + "x" * rest + "\n"  # stretch the last line to the exact size
    path.write_text(text)
    assert path.stat().st_size == size


def _run_once(launch, session, home) -> None:
    app = launch()
    wait_log(home, lambda m: "event=page_load phase=Finished" in m, 60, "a page load")
    window = wait_for(lambda: xwin.main_window(session.display, app.pid), 10, what="the window")
    xwin.request_close(session.display, window.id)
    assert app.wait(20) == 0, app.stderr()[-3000:]


@pytest.mark.parametrize("prefill, old_survives", [
    (0, False),
    (len(OLD_LINE) * 100, True),
    (LIMIT - 10, False),  # the first new line would cross the limit: the file starts over
    (LIMIT, False),  # already at the limit when the app starts: the file starts over
], ids=["no-file", "small-file-appended", "near-limit-replaced", "at-limit-replaced"])
def test_two_runs_append_under_the_size_limit(launch, session, home, prefill, old_survives):
    _prefill(home.log_file, prefill)
    start = f"event=app_start version={VERSION}"

    _run_once(launch, session, home)
    first = home.log_file.read_text()
    _run_once(launch, session, home)
    second = home.log_file.read_text()

    assert home.log_file.stat().st_size <= LIMIT
    assert first.startswith(OLD_LINE) == old_survives
    if not old_survives:
        assert "event=old_run" not in first and "xxxx" not in first
        assert messages(first.splitlines())[0] == start
    # The second run appends to what the first left.
    assert second.startswith(first)
    assert messages(second.splitlines()).count(start) == 2

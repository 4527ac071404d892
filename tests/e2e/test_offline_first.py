"""A hub built to work offline keeps its service worker, Cache Storage and IndexedDB in the
private data folder across restarts; when the hub cannot be reached at start, the page its
worker serves loads, reports ready, and the offline page stays away."""

from __future__ import annotations

import time

import xwin
from conftest import WATCHDOG_SECONDS
from harness import (
    APP_ID, HUB_BACKGROUND, OFFLINE_BACKGROUND, colour_share, messages, screenshot, wait_for)

START_TIMEOUT = 60
HUB = "https://hub.vornix.test"


def _window(session, app):
    return wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                    and w, START_TIMEOUT, what="the main window on screen")


def _close(session, app, window):
    xwin.request_close(session.display, window.id)
    assert app.wait(20) == 0, app.stderr()[-3000:]


def test_a_page_its_service_worker_serves_loads_and_reports_ready_when_the_hub_is_unreachable(
        launch, session, hub, home, artifacts):
    # First run, online: the hub page registers its worker, which keeps the entry page.
    hub.navigate_next_page_to(f"{HUB}/desktop?worker=1")
    app = launch()
    window = _window(session, app)
    (ready,) = wait_for(lambda: hub.events("worker_ready"), START_TIMEOUT,
                        what="the hub's service worker active")
    assert ready["detail"]["kept"] is None
    _close(session, app, window)
    # Kept with the cookies, in the private data folder: the worker, its Cache Storage and the
    # page's IndexedDB.
    data = home.root / "data" / APP_ID
    kept = sorted(str(p.relative_to(data)) for p in data.rglob("*") if p.is_file())
    (artifacts / "data-folder.txt").write_text("\n".join(kept) + "\n")
    for store in ("cookies.sqlite", "serviceworkers/", "CacheStorage/", "databases/indexeddb/"):
        assert any(path.startswith(store) for path in kept), f"{store} is not in the data folder"
    cache = home.root / "cache" / APP_ID
    assert not (cache / "CacheStorage").exists()

    # Second run: the entry page cannot be reached.
    hub.set_mode("unreachable")
    entry_requests = len(hub.requests("/desktop"))
    ready_before = len(hub.answers("desktop_ready"))
    loaded_before = len(hub.events("loaded"))
    lines_before = len(messages(home.log_lines()))
    app = launch()
    window = _window(session, app)
    wait_for(lambda: len(hub.answers("desktop_ready")) > ready_before, START_TIMEOUT,
             what="the page from the worker to report ready")
    # The network was asked and failed; the worker answered with the page it kept.
    assert len(hub.requests("/desktop")) > entry_requests
    (loaded,) = hub.events("loaded")[loaded_before:]
    assert loaded["page"] == "/desktop" and loaded["detail"]["worker"] is True, loaded
    (_, again) = wait_for(lambda: len(hub.events("worker_ready")) == 2 and hub.events("worker_ready"),
                          START_TIMEOUT, what="the worker active again")
    assert again["detail"]["kept"] is not None, "IndexedDB lost its record across the restart"

    # Past the watchdog's delay the page is still there: no offline page, at once or later.
    time.sleep(WATCHDOG_SECONDS + 2)
    shot = screenshot(session.display, artifacts / "worker-page-after-watchdog.png")
    region = (window.x, window.y, window.width, window.height)
    assert colour_share(shot, HUB_BACKGROUND, region) >= 0.3
    assert colour_share(shot, OFFLINE_BACKGROUND, region) < 0.1
    run2 = messages(home.log_lines())[lines_before:]
    assert run2.count("event=page_load phase=Started") == 1, run2
    _close(session, app, window)

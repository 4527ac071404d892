"""What survives a restart and a new run: the hub's persistent cookies do (kept on disk in the
app's private data folder), its session cookies and the deep links the app was started with do
not. Restarts are asked for by a hub page ("plugin:process|restart"), as after an update."""

from __future__ import annotations

import stat
import time
import urllib.parse

import xwin
from harness import APP_ID, HarnessError, act_until, messages, wait_for, wait_log

START_TIMEOUT = 60
HUB_HOST = "hub.vornix.test"
TOKEN = "restart-Token.of_the-user7"
RESTART_PAGE = "/desktop?" + urllib.parse.urlencode({"run": "plugin:process|restart"})


def _find_request(hub, path: str, since: int) -> int | None:
    """1 + the index of the first request of `path` on the hub host from index `since` on."""
    for index, r in enumerate(hub.requests()[since:], since):
        if r["host"] == HUB_HOST and r["path"] == path:
            return index + 1  # truthy even for the first request
    return None


def _wait_request(hub, path: str, since: int = 0) -> int:
    """Waits for a request of `path` on the hub host from index `since` on; returns its index.
    A wait that fails names the requests the hub did see."""
    try:
        return wait_for(lambda: _find_request(hub, path, since), START_TIMEOUT,
                        what=f"a request of {path}") - 1
    except HarnessError as error:
        seen = [f"{r['host']}{r['path']}" for r in hub.requests()]
        raise HarnessError(f"{error}; the hub saw {seen}") from None


def _cookies(request: dict) -> dict[str, str]:
    pairs = [p.strip().partition("=") for p in request["cookie"].split(";") if p.strip()]
    return {name: value for name, _, value in pairs}


def _wait_window(session, app):
    return wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                    and w, START_TIMEOUT, what="the main window on screen")


def test_a_restart_does_not_replay_the_sign_in_link_the_app_started_with(launch, session, hub,
                                                                          home):
    landing = f"/desktop/sso?token={TOKEN}&returnTo=%2F"
    # Started by the browser's return from a desktop sign-in this user began a moment ago (the
    # pending hand-off an earlier run recorded), so the link goes through at once.
    data = home.root / "data" / APP_ID
    data.mkdir(mode=0o700, parents=True, exist_ok=True)
    (data / "sign-in-pending").write_text(f"{int(time.time())}\n")
    app = launch(args=[f"zelhub://auth/sso?token={TOKEN}"])
    window = _wait_window(session, app)
    landed = _wait_request(hub, landing)
    wait_log(home, lambda m: "event=deep_link_navigation_dispatched" in m, 10, "the dispatch line")

    # From the landing page back to the hub page, which restarts the app.
    hub.navigate_next_page_to(RESTART_PAGE)
    _wait_request(hub, "/hub.css", landed)
    restart = act_until(lambda: xwin.press_keys(session.display, window, ["Tab", "Return"]),
                        lambda: _find_request(hub, RESTART_PAGE, landed),
                        "the landing page's only link to be followed") - 1
    wait_log(home, lambda m: sum(x.startswith("event=app_start") for x in m) >= 2,
             START_TIMEOUT, "the restarted app's event=app_start line")
    wait_for(lambda: [r for r in hub.requests()[restart + 1:] if r["host"] == HUB_HOST
                      and r["path"] in ("/desktop", landing)], START_TIMEOUT,
             what="the restarted app's first page")

    def restarted_page_finished(m):
        second_run = m[[i for i, x in enumerate(m) if x.startswith("event=app_start")][1]:]
        return "event=page_load phase=Finished" in second_run

    # Start-up links are queued before the first page loads: a replayed link would be in the log
    # by the time the restarted app's first page has finished loading.
    wait_log(home, restarted_page_finished, START_TIMEOUT, "the restarted app's first page load")

    assert app.running(), app.stderr()[-3000:]
    paths = [r["path"] for r in hub.requests() if r["host"] == HUB_HOST]
    assert paths.count(landing) == 1, paths
    msgs = messages(home.log_lines())
    assert msgs.count("event=deep_link_queued") == 1, msgs


def test_persistent_cookies_outlive_the_run_and_a_restart_and_session_cookies_do_not(
        launch, session, hub, home):
    hub.set_cookie("sid=kept-1; Max-Age=2592000; Secure; Path=/")
    hub.set_cookie("visit=run-1; Secure; Path=/")
    first = launch()
    window = _wait_window(session, first)
    script = _wait_request(hub, "/desktop.js")
    assert _cookies(hub.requests()[script]) == {"sid": "kept-1", "visit": "run-1"}

    # The cookie store is in the app's data folder, which only the user may enter.
    data = home.root / "data" / APP_ID
    assert stat.S_IMODE(data.stat().st_mode) == 0o700
    assert (data / "cookies.sqlite").is_file()

    xwin.request_close(session.display, window.id)
    assert first.wait(20) == 0, first.stderr()[-3000:]

    # The next run sends the persistent cookie only; its own session cookie lasts until the
    # page restarts the app.
    hub.set_cookie("visit=run-2; Secure; Path=/")
    hub.navigate_next_page_to(RESTART_PAGE)
    since = len(hub.requests())
    second = launch()
    entry = _wait_request(hub, "/desktop", since)
    restart = _wait_request(hub, RESTART_PAGE, since)
    restarted = _wait_request(hub, "/desktop", restart + 1)
    requests = hub.requests()
    assert _cookies(requests[entry]) == {"sid": "kept-1"}
    assert _cookies(requests[restart]) == {"sid": "kept-1", "visit": "run-2"}
    assert _cookies(requests[restarted]) == {"sid": "kept-1"}
    assert second.running(), second.stderr()[-3000:]

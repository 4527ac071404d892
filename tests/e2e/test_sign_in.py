"""Desktop sign-in and deep links end to end: the hub page's sign-in start goes to the default
browser, the sign-in link comes back through a later launch, and the main window lands on the
completion page; start-up links and bursts of links reach the window the same way. A sign-in
link that no pending hand-off lets through waits for a person's click on the "Finish signing
in?" panel, and the token never stays in the process's command line."""

from __future__ import annotations

import time

import pytest

import xwin
from harness import APP_ID, messages, wait_for, wait_log

START_TIMEOUT = 60
HUB_HOST = "hub.vornix.test"
SIGN_IN_START = f"https://{HUB_HOST}/api/desktop/auth/start"
TOKEN = "e2e-Token.of_the-user42"
SCOPE = "0123456789abcdef" * 4
FINISH = "Finish signing in?"
RECORD = "sign-in-pending"  # the pending hand-off, in the app's private data folder


def _wait_window(session, app):
    return wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                    and w, START_TIMEOUT, what="the main window on screen")


def _hub_paths(hub) -> list[str]:
    return [r["path"] for r in hub.requests() if r["host"] == HUB_HOST]


def _wait_loaded(hub, path_and_query: str) -> None:
    wait_for(lambda: path_and_query in _hub_paths(hub), 30,
             what=f"{path_and_query} to load in the window")


def _second_launch(launch, link_args: list[str]):
    second = launch(args=link_args)
    assert second.wait(30) == 0, second.stderr()[-2000:]
    return second


def _record(home):
    return home.root / "data" / APP_ID / RECORD


def _record_handoff(home, seconds_ago: int) -> None:
    """A hand-off as an earlier run of the app left it, `seconds_ago` seconds old."""
    folder = _record(home).parent
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    folder.chmod(0o700)
    _record(home).write_text(f"{int(time.time()) - seconds_ago}\n")


def _finish_panel(hub, seen: int = 0) -> dict:
    """Waits for a "Finish signing in?" panel shown in a loaded page after the first `seen`."""
    def shown():
        panels = [e["detail"] for e in hub.events("panel_shown")
                  if e["detail"]["heading"] == FINISH and e["detail"]["ready"] == "complete"]
        return panels[seen] if len(panels) > seen else None
    return wait_for(shown, START_TIMEOUT, what="the Finish signing in? panel")


def _click(session, window, panel: dict, label: str) -> None:
    """A person's click on the panel's link `label`. The web view fills the window below its
    menu bar."""
    (link,) = [a for a in panel["links"] if a["text"] == label]
    top = window.height - panel["view"][1]
    xwin.click(session.display, max(window.x, 0) + int(link["x"] + link["width"] / 2),
               max(window.y, 0) + top + int(link["y"] + link["height"] / 2))


def _command_line(app) -> bytes:
    with open(f"/proc/{app.pid}/cmdline", "rb") as cmdline:
        return cmdline.read()


def test_sign_in_road(launch, session, hub, home):
    home.install_fake_browser()
    hub.navigate_next_page_to(SIGN_IN_START)
    app = launch()
    _wait_window(session, app)

    # The start URL goes to the default browser, exactly, once; the page itself stays.
    wait_for(lambda: home.browser_urls(), 30, what="the default browser to be asked")
    wait_log(home, lambda m: "event=browser_handoff_queued" in m, 10, "the hand-off line")
    assert home.browser_urls() == [SIGN_IN_START]
    assert "/api/desktop/auth/start" not in _hub_paths(hub)

    # The browser finishes and the system launches the app with the sign-in link.
    _second_launch(launch, [f"zelhub://auth/sso?token={TOKEN}&returnTo=%2Facme%2Fchat"])
    _wait_loaded(hub, f"/desktop/sso?token={TOKEN}&returnTo=%2Facme%2Fchat")
    lines = wait_log(home, lambda m: "event=deep_link_navigation_dispatched" in m, 10,
                     "the dispatch line")

    msgs = messages(lines)
    assert msgs.count("event=deep_link_queued") == 1
    assert not [m for m in msgs if "failed" in m or "missing" in m], msgs
    text = home.log_file.read_text()
    assert TOKEN not in text and "://" not in text
    assert app.running()
    assert home.browser_urls() == [SIGN_IN_START]

    # The link took the hand-off: the next sign-in link waits for the person.
    assert not _record(home).exists()
    second_token = "second-Token.of_someone"
    second = f"/desktop/sso?token={second_token}&returnTo=%2F"
    _second_launch(launch, [f"zelhub://auth/sso?token={second_token}"])
    panel = _finish_panel(hub)
    assert second not in _hub_paths(hub)
    assert panel["message"] == ("Continue in Vornix with the account you signed in to in your "
                                "browser.")
    assert [a["text"] for a in panel["links"]] == ["Continue", "Cancel"]
    assert panel["role"] == "dialog"

    _click(session, _wait_window(session, app), panel, "Continue")
    _wait_loaded(hub, second)
    msgs = messages(wait_log(home, lambda m: m.count("event=deep_link_navigation_dispatched") == 2,
                             10, "the second dispatch line"))
    assert msgs.count("event=deep_link_queued") == 2
    assert second_token not in home.log_file.read_text()
    assert _hub_paths(hub).count(second) == 1


@pytest.mark.parametrize("link, lands_on", [
    ("hub://open?path=/acme/chat%3Fthread%3DT1", "/acme/chat?thread=T1"),
    (f"hub://activity/?event=chat:general&scope={SCOPE}&slug=acme",
     f"/desktop/activate?slug=acme&scope={SCOPE}&event=chat%3Ageneral"),
], ids=["open-link", "activity-link"])
def test_start_up_link_opens_its_page(launch, session, hub, home, link, lands_on):
    app = launch(args=[link])
    _wait_window(session, app)
    _wait_loaded(hub, lands_on)
    wait_log(home, lambda m: "event=deep_link_navigation_dispatched" in m, 10, "the dispatch line")


def test_burst_of_links_dispatches_exactly_the_valid_ones(launch, session, hub, home):
    app = launch()
    _wait_window(session, app)
    _wait_loaded(hub, "/desktop")

    _second_launch(launch, [
        "hub://open?path=/acme/tickets/T-7",
        "hub://open:8080?path=/acme/chat",     # a port
        "zelhub://auth/sso?token=",            # an empty token
        "zelhub://AUTH/sso?token=abc",         # the host is compared as written
        "hub://open?path=/api/chat",           # a reserved first segment
        f"hub://activity?slug=acme&scope={SCOPE}&event=alert:disk",
        "https://elsewhere.test/",             # not one of the app's schemes
    ])
    lines = wait_log(home, lambda m: m.count("event=deep_link_navigation_dispatched") >= 2, 30,
                     "two dispatches")
    time.sleep(2)  # a third dispatch would show itself here
    msgs = messages(home.log_lines())
    assert msgs.count("event=deep_link_queued") == 2, msgs
    assert msgs.count("event=deep_link_navigation_dispatched") == 2, msgs
    assert not [m for m in msgs if "failed" in m or "missing" in m], msgs
    assert lines
    assert app.running()


@pytest.mark.parametrize("handoff_age, answer", [
    (60, None),             # the browser's return after a hand-off of a minute ago
    (None, "Cancel"),       # nobody signed in from the app
    (16 * 60, "Continue"),  # a hand-off older than 15 minutes counts as none
], ids=["hand-off-pending", "no-hand-off-cancelled", "expired-hand-off-continued"])
def test_start_up_sign_in_link(launch, session, hub, home, handoff_age, answer):
    if handoff_age is not None:
        _record_handoff(home, handoff_age)
    completion = f"/desktop/sso?token={TOKEN}&returnTo=%2F"
    app = launch(args=[f"zelhub://auth/sso?token={TOKEN}"])
    window = _wait_window(session, app)

    # Once parsed, the arguments are gone from what every local user can read.
    command_line = _command_line(app)
    assert TOKEN.encode() not in command_line and b"zelhub" not in command_line, command_line

    if answer is None:
        _wait_loaded(hub, completion)
        wait_log(home, lambda m: "event=deep_link_navigation_dispatched" in m, 10,
                 "the dispatch line")
        assert not [e for e in hub.events("panel_shown") if e["detail"]["heading"] == FINISH]
    else:
        panel = _finish_panel(hub)
        # The page's own script clicks Continue first (tools/devhub/pages/panels.js): not a
        # person's answer, so it is not taken.
        wait_for(lambda: hub.events("panel_script_click"), 30, what="the page's scripted click")
        assert completion not in _hub_paths(hub)
        assert not [m for m in messages(home.log_lines()) if m.startswith("event=deep_link")]
        _click(session, window, panel, answer)
        if answer == "Continue":
            _wait_loaded(hub, completion)
        else:
            wait_for(lambda: [e for e in hub.events("panel_answered")
                              if e["detail"]["heading"] == FINISH], 30, what="the panel to close")
            # A later link goes through on its own; the cancelled one never did, nor did the
            # scripted click before the person's Cancel.
            _second_launch(launch, ["hub://open?path=/acme/chat"])
            _wait_loaded(hub, "/acme/chat")
            assert completion not in _hub_paths(hub)
    assert _hub_paths(hub).count(completion) == (0 if answer == "Cancel" else 1)
    msgs = messages(home.log_lines())
    assert msgs.count("event=deep_link_queued") == 1, msgs
    assert TOKEN not in home.log_file.read_text()
    assert not _record(home).exists()
    assert app.running()

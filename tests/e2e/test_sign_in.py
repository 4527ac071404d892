"""Desktop sign-in and deep links end to end: the hub page's sign-in start goes to the default
browser, the sign-in link comes back through a later launch, and the main window lands on the
completion page; start-up links and bursts of links reach the window the same way."""

from __future__ import annotations

import time

import pytest

import xwin
from harness import messages, wait_for, wait_log

START_TIMEOUT = 60
HUB_HOST = "hub.vornix.test"
SIGN_IN_START = f"https://{HUB_HOST}/api/desktop/auth/start"
TOKEN = "e2e-Token.of_the-user42"
SCOPE = "0123456789abcdef" * 4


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


@pytest.mark.parametrize("link, lands_on", [
    ("hub://open?path=/acme/chat%3Fthread%3DT1", "/acme/chat?thread=T1"),
    (f"hub://activity/?event=chat:general&scope={SCOPE}&slug=acme",
     f"/desktop/activate?slug=acme&scope={SCOPE}&event=chat%3Ageneral"),
    ("zelhub://auth/sso?token=abc", "/desktop/sso?token=abc&returnTo=%2F"),
], ids=["open-link", "activity-link", "sign-in-link"])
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

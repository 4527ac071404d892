"""Where a navigation of the hub page ends: in place, in the default browser, or nowhere."""

from __future__ import annotations

import time

import pytest

import xwin
from harness import HUB_BACKGROUND, colour_share, messages, screenshot, wait_for

START_TIMEOUT = 60
SIGN_IN_START = "https://hub.vornix.test/api/desktop/auth/start"


def _wait_window(session, app):
    return wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                    and w, START_TIMEOUT, what="the main window on screen")


@pytest.mark.parametrize("url, to_browser, in_place", [
    (SIGN_IN_START, True, None),
    ("https://elsewhere.test/x?y=1", True, None),
    ("http://hub.vornix.test/desktop", True, None),
    ("https://vornix.test/page", False, ("vornix.test", "/page")),
    ("zelhub://auth/sso?token=abc", False, None),
    ("app://localhost/index.html?x=1", False, None),
], ids=["sign-in-start", "external-link", "hub-over-http", "service-domain-in-place",
        "own-deep-link-scheme", "offline-page-with-query"])
def test_navigation_from_the_hub_page(launch, session, hub, home, artifacts, url, to_browser,
                                      in_place):
    home.install_fake_browser()
    hub.navigate_next_page_to(url)
    app = launch()
    window = _wait_window(session, app)
    wait_for(lambda: hub.events("navigating"), START_TIMEOUT, what="the hub page to follow the link")
    if not hub.events("loaded")[0]["detail"].get("bridge"):
        pytest.skip("this build offers pages no IPC bridge; the hub page would not report ready")

    if to_browser:
        # The exact URL text, once.
        wait_for(lambda: home.browser_urls(), 20, what="the default browser to be asked")
        time.sleep(1)
        assert home.browser_urls() == [url]
    elif in_place:
        host, path = in_place
        wait_for(lambda: [r for r in hub.requests(path) if r["host"] == host], 20,
                 what=f"{host}{path} to load in the window")
    else:
        time.sleep(3)
    assert to_browser or home.browser_urls() == []

    msgs = messages(home.log_lines())
    handoffs = msgs.count("event=browser_handoff_queued")
    assert handoffs == (1 if url == SIGN_IN_START else 0)
    assert not [m for m in msgs if m.startswith("event=deep_link")]
    assert not [m for m in msgs if "failed" in m]
    # Nothing but the entry page itself was fetched from the hub host.
    assert {r["path"] for r in hub.requests() if r["host"] == "hub.vornix.test"} <= {
        "/desktop", "/desktop.js", "/panels.js", "/hub.css", "/__devhub/report", "/favicon.ico"}

    if in_place is None:
        # The window stays on the hub page; after a sign-in hand-off it shows the sign-in
        # panel: white, in the bottom-right corner.
        region = (window.x, window.y, window.width, window.height)
        corner = (window.x + window.width - 424, window.y + window.height - 260, 400, 230)
        path = artifacts / "after.png"

        def hub_page_shown():
            screenshot(session.display, path)
            hub_share = colour_share(path, HUB_BACKGROUND, region)
            panel_share = colour_share(path, (255, 255, 255), corner)
            return hub_share >= 0.3 and (panel_share >= 0.3) == (url == SIGN_IN_START)

        wait_for(hub_page_shown, 20, interval=0.3, what="the hub page, as expected, on screen")

#!/usr/bin/python3
"""Shows desktop sign-in with no display: Xvfb, a private session bus and the dev hub.

The hub page goes to the sign-in start URL; the app hands it to a fake default browser and shows
the sign-in panel (screenshot); the browser's return is played by a second launch with the
sign-in link, and the window lands on the hub's completion page (screenshot). Prints the
screenshots, the URLs the browser was handed and the log, then ends everything it started.

  tools/devhub/headless_sign_in.py --app build/dev/bin/zel-hub-desktop --out /tmp/sign-in
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import xwin
from harness import (
    HUB_BACKGROUND, App, Home, Session, colour_share, run_headless, screenshot, wait_for)

HUB_HOST = "hub.vornix.test"
SIGN_IN_START = f"https://{HUB_HOST}/api/desktop/auth/start"
SIGN_IN_LINK = "zelhub://auth/sso?token=demo-token&returnTo=%2Facme%2Fchat"
COMPLETION = "/desktop/sso?token=demo-token&returnTo=%2Facme%2Fchat"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True, help="folder for screenshots and logs")
    args = parser.parse_args()

    out = args.out.resolve()

    def show(session: Session, keep) -> int:
        hub = session.hub
        home = Home(out / "home")
        home.install_fake_browser()

        hub.navigate_next_page_to(SIGN_IN_START)
        app = App(binary=args.app, session=session, home=home, output_dir=out, name="app").start()
        keep(app)
        window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid))
                          and w.viewable and w, 60, what="the main window")
        wait_for(lambda: home.browser_urls(), 30, what="the default browser to be asked")
        print(f"run: the default browser was handed {home.browser_urls()}")

        region = (window.x, window.y, window.width, window.height)
        corner = (window.x + window.width - 424, window.y + window.height - 260, 400, 230)
        panel_png = out / "sign-in-panel.png"

        def panel_shown():
            screenshot(session.display, panel_png)
            return (colour_share(panel_png, HUB_BACKGROUND, region) >= 0.3
                    and colour_share(panel_png, (255, 255, 255), corner) >= 0.3)
        wait_for(panel_shown, 30, interval=0.5, what="the sign-in panel")
        print(f"run: sign-in panel screenshot: {panel_png}")

        second = App(binary=args.app, session=session, home=home, output_dir=out,
                     args=[SIGN_IN_LINK], name="app-link").start()
        print(f"run: second launch with the sign-in link ended with {second.wait(30)}")
        wait_for(lambda: any(r["host"] == HUB_HOST and r["path"] == COMPLETION
                             for r in hub.requests()), 30, what="the completion page")
        done_png = out / "sign-in-complete.png"

        def completion_shown():
            screenshot(session.display, done_png)
            return (colour_share(done_png, HUB_BACKGROUND, region) >= 0.3
                    and colour_share(done_png, (255, 255, 255), corner) < 0.3)
        wait_for(completion_shown, 30, interval=0.5, what="the completion page on screen")
        print(f"run: completed sign-in screenshot ({COMPLETION}): {done_png}")

        xwin.request_close(session.display, window.id)
        print(f"run: closed the window, app ended with {app.wait(20)}")
        print(f"run: log {home.log_file}:")
        for line in home.log_lines():
            print(f"  {line}")
        return 0

    return run_headless(out, show)


if __name__ == "__main__":
    sys.exit(main())

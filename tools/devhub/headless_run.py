#!/usr/bin/python3
"""Runs the app with no display: Xvfb, a private session bus, a tray watcher and the dev hub.

Shows the hub page, its find bar (Ctrl+F) searching the page, and then the offline page (a
second run against a hub that never reports ready), saves a screenshot of each, prints their paths, the tray item and the log, and ends
everything it started. On the hub page the page's own commands run: readiness, an unread count
(which the tray's tooltip then shows) and the update channel; their answers are printed.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import xwin
from harness import (
    HUB_BACKGROUND, OFFLINE_BACKGROUND, App, FakeWatcher, HarnessError, Home, Session, Tray,
    act_until, colour_share, run_headless, screenshot, wait_for)


def shot_when(session: Session, window: xwin.TopLevel, path: Path, colour, timeout: float):
    region = (window.x, window.y, window.width, window.height)

    def check():
        screenshot(session.display, path)
        return colour_share(path, colour, region) >= 0.3
    wait_for(check, timeout, interval=0.5, what=f"{path.stem} on screen")
    return path


UNREAD = 5
# The find bar's highlight of the matches in the page.
FIND_HIGHLIGHT = (255, 255, 0)


def run_app(session: Session, binary: Path, home: Home, out: Path, name: str) -> App:
    app = App(binary=binary, session=session, home=home, output_dir=out, name=name).start()
    return app


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True, help="folder for screenshots and logs")
    parser.add_argument("--watchdog-seconds", type=float, default=25)
    args = parser.parse_args()

    out = args.out.resolve()

    def show(session: Session, keep) -> int:
        hub = session.hub
        home = Home(out / "home")
        watcher = FakeWatcher(session.env(Home(out / "watcher-home"))).start()
        keep(watcher)
        print(f"run: display {session.display}, dev hub {hub.proxy}, home {home.root}")

        # The entry page reports ready, then moves on to a page that also sets an unread count
        # and reads the update channel, as the hub's own pages would.
        hub.navigate_next_page_to(
            f"https://hub.vornix.test/desktop?count={UNREAD}&run=desktop_unread,desktop_channel")
        first = run_app(session, args.app, home, out, "app-hub")
        keep(first)
        window = wait_for(lambda: (w := xwin.main_window(session.display, first.pid))
                          and w.viewable and w, 60, what="the main window")
        wait_for(lambda: hub.answers("desktop_channel"), 60, what="the page's commands")
        hub_png = shot_when(session, window, out / "hub-page.png", HUB_BACKGROUND, 60)
        print(f"run: hub page screenshot: {hub_png}")
        for command in ("desktop_ready", "desktop_unread", "desktop_channel"):
            for answer in hub.answers(command):
                outcome = (f"-> {json.dumps(answer['answer'])}" if "answer" in answer
                           else f"rejected: {answer.get('error')}")
                print(f"run: page called {command}"
                      f"{f' (count {UNREAD})' if command == 'desktop_unread' else ''} {outcome}")
        # The find bar over the hub page, searching a word its buttons carry.
        find_png = out / "find-bar.png"
        region = (window.x, window.y, window.width, window.height)

        def highlighted():
            screenshot(session.display, find_png)
            return colour_share(find_png, FIND_HIGHLIGHT, region) > 0.001

        act_until(lambda: (xwin.press_chord(session.display, window, ["Control_L", "f"]),
                           xwin.press_keys(session.display, window, list("desktop"))),
                  highlighted, "the find bar's matches on screen")
        print(f"run: find bar screenshot: {find_png}")
        xwin.press_keys(session.display, window, ["Escape"])
        tray = Tray(session.bus_address)
        try:
            item = tray.wait_item(10)
            props = tray.properties(item)
            labels = [p.get("label") for _, p in tray.menu(item)]
            print(f"run: tray item {props.get('Id')!r} tooltip {props.get('Title')!r} "
                  f"menu {labels}")
        except HarnessError as error:
            print(f"run: no tray item ({error})")
        finally:
            tray.close()
        xwin.request_close(session.display, window.id)
        print(f"run: closed the window, app ended with {first.wait(20)}")

        hub.set_mode("never-ready")
        second = run_app(session, args.app, home, out, "app-offline")
        keep(second)
        window = wait_for(lambda: (w := xwin.main_window(session.display, second.pid))
                          and w.viewable and w, 60, what="the main window")
        offline_png = shot_when(session, window, out / "offline-page.png", OFFLINE_BACKGROUND,
                                args.watchdog_seconds + 60)
        print(f"run: offline page screenshot (hub never ready): {offline_png}")
        xwin.request_close(session.display, window.id)
        print(f"run: closed the window, app ended with {second.wait(20)}")
        time.sleep(0.2)

        print(f"run: log {home.log_file}:")
        for line in home.log_lines():
            print(f"  {line}")
        return 0

    return run_headless(out, show)


if __name__ == "__main__":
    sys.exit(main())

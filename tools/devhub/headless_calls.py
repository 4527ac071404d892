#!/usr/bin/python3
"""Shows the permission prompt of a call with no display: Xvfb, a private session bus (with its
accessibility bus) and the dev hub. A hub page asks for the camera and the microphone (the
engine's stand-in devices; a build with test hooks); the window's prompt is saved as a
screenshot, then its Allow button is pressed through the accessibility tree, as a screen reader
would, and the window is saved again with the title's in-use note. Prints the paths and what
the page reported; ends everything it started.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

import xwin
from harness import PYTHON, App, Home, Session, run_headless, screenshot, wait_for

PROBE = Path(__file__).with_name("atspi_probe.py")
PROMPT = "Vornix wants to use your camera and microphone"


def probe(session: Session, home: Home, *args) -> dict:
    result = subprocess.run([PYTHON, str(PROBE), *map(str, args)], env=session.env(home),
                            capture_output=True, text=True, timeout=60)
    try:
        return json.loads(result.stdout)
    except ValueError:
        return {"error": result.stderr[-500:] or "no answer"}


def showing(tree: dict, role: str, name: str) -> bool:
    if tree.get("role") == role and tree.get("name") == name and "showing" in tree.get("states", []):
        return True
    return any(showing(child, role, name) for child in tree.get("children", []))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True, help="folder for screenshots and logs")
    args = parser.parse_args()
    out = args.out.resolve()

    def show(plain: Session, keep) -> int:
        session = Session(display=plain.display, bus_address=plain.bus_address, hub=plain.hub,
                          accessibility=True)
        hub = session.hub
        home = Home(out / "home")
        hub.navigate_next_page_to("https://hub.vornix.test/media?ask=call")
        app = keep(App(binary=args.app, session=session, home=home, output_dir=out, name="app",
                       extra_env={"VORNIX_TEST_MOCK_CAPTURE": "1"}).start())
        wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable and w,
                 60, what="the main window")
        wait_for(lambda: showing(probe(session, home, "tree", app.pid), "label", PROMPT), 60,
                 interval=0.5, what="the permission prompt")
        prompt_png = screenshot(session.display, out / "permission-prompt.png")
        print(f"run: permission prompt screenshot: {prompt_png}")

        wait_for(lambda: "action" in probe(session, home, "press", app.pid, "Allow"), 60,
                 interval=0.5, what="the Allow button")
        outcome = wait_for(lambda: hub.events("media"), 60, what="the page's call")[0]["detail"]
        print(f"run: the page's call: {json.dumps(outcome)}")
        window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid))
                          and w.title.endswith("in use") and w, 60, what="the in-use title")
        print(f"run: window title: {window.title}")
        in_use_png = screenshot(session.display, out / "call-in-use.png")
        print(f"run: call in use screenshot: {in_use_png}")
        xwin.request_close(session.display, window.id)
        print(f"run: closed the window, app ended with {app.wait(20)}")
        return 0

    return run_headless(out, show)


if __name__ == "__main__":
    sys.exit(main())

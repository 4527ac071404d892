"""Downloads from the hub page: saved only when a person asked for them in the top-level hub
page, under a name that replaces nothing, and announced by a notification that opens the folder.
"""

from __future__ import annotations

import time
import urllib.parse
from pathlib import Path

import pytest

import xwin
from harness import messages, wait_for
from test_notifications import server_factory  # noqa: F401 - a fixture used below

START_TIMEOUT = 60
HUB = "https://hub.vornix.test"
BODY = bytes(range(256)) * 64 + b"end of report\n"  # tools/devhub: DOWNLOAD_BODY


def _download_folder(home) -> Path:
    """Points the home's XDG download directory at a folder of its own (not made yet)."""
    (home.root / "config" / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
    return home.root / "home" / "Fetched"


def _start_on(launch, session, hub, home, path):
    home.install_fake_browser()
    hub.navigate_next_page_to(HUB + path)
    app = launch()
    window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                      and w, START_TIMEOUT, what="the main window on screen")
    wait_for(lambda: [e for e in hub.events("loaded") if e.get("page") == "/links"],
             START_TIMEOUT, what="the page of links")
    return app, window


def _files(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in folder.iterdir()} if folder.exists() else {}


def test_a_persons_clicks_save_each_download_under_a_new_name(launch, session, hub, home,
                                                            server_factory):  # noqa: F811
    server = server_factory(markup=False)
    folder = _download_folder(home)
    folder.mkdir(parents=True)
    (folder / "report.bin").write_bytes(b"kept")
    app, window = _start_on(launch, session, hub, home, "/links")
    time.sleep(0.5)
    # The attachment link fills the page's width from y 300 to 450, below the menu bar.
    x, y = max(window.x, 0) + window.width // 2, max(window.y, 0) + 400

    xwin.click(session.display, x, y)
    wait_for(lambda: len(_files(folder)) == 2, 30, what="the first download")
    xwin.click(session.display, x, y)
    wait_for(lambda: len(_files(folder)) == 3, 30, what="the second download")
    time.sleep(1)

    # Nothing replaced, nothing half-written left behind, the bytes exactly the server's.
    assert _files(folder) == {"report.bin": b"kept", "report (1).bin": BODY,
                              "report (2).bin": BODY}
    assert len([r for r in hub.requests("/files/report.bin")]) == 2
    # The page stayed.
    assert len([e for e in hub.events("loaded") if e.get("page") == "/links"]) == 1

    notes = wait_for(lambda: len(server.notified) == 2 and server.notified, 10,
                     what="a notification for each download")
    assert [n["body"] for n in notes] == ["report (1).bin", "report (2).bin"]
    server.click(notes[-1]["id"])
    wait_for(lambda: home.browser_urls(), 10, what="the folder to be opened")
    # The folder, as a URI or (GIO's choice for local files) as a path.
    assert [Path(urllib.parse.unquote(u.removeprefix("file://"))) for u in home.browser_urls()] \
        == [folder]

    # The log names no file.
    text = "\n".join(home.log_lines())
    assert "report" not in text and "Fetched" not in text
    assert not [m for m in messages(home.log_lines()) if "failed" in m]


def test_downloads_no_person_asked_for_write_nothing(launch, session, hub, home):
    folder = _download_folder(home)
    # The page holds a frame whose document is the attachment, and then sends itself there by
    # script.
    _start_on(launch, session, hub, home, "/links?script=1&frame=1")
    wait_for(lambda: len(hub.requests("/files/report.bin")) >= 2, 30,
             what="the frame's and the script's requests for the attachment")
    time.sleep(3)
    assert _files(folder) == {}
    # The hub page stays on screen: the script's navigation went nowhere.
    assert not [e for e in hub.events("loaded") if e.get("page") != "/links"
                and e.get("page") != "/desktop"]

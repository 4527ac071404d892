"""The tray item and its menu over D-Bus, and how the app ends."""

from __future__ import annotations

import time

import xwin
from harness import wait_for

START_TIMEOUT = 60


def shown_main_window(session, app):
    return wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable and w,
                    START_TIMEOUT, what="the main window on screen")


def test_tray_menu_opens_the_window_and_quits(launch, session, tray):
    app = launch()
    window = shown_main_window(session, app)
    item = tray.wait_item(START_TIMEOUT)

    props = tray.properties(item)
    assert props["Id"] == "hub"
    assert props["Title"] == "Vornix"  # the tooltip
    assert props.get("XAyatanaLabel", "") == ""  # no title beside the icon at start-up
    assert [p.get("label") for _, p in tray.menu(item)] == ["Open Vornix", "Quit Vornix"]
    assert all(p.get("enabled", True) and p.get("visible", True) for _, p in tray.menu(item))

    # Minimised the way a window manager does it: taken off the screen from outside.
    xwin.unmap(session.display, window.id)
    wait_for(lambda: not xwin.main_window(session.display, app.pid).viewable, 5,
             what="the window to go off screen")
    tray.click(item, "Open Vornix")
    wait_for(lambda: xwin.main_window(session.display, app.pid).viewable, 10,
             what="Open Vornix to bring the window back")
    # Again while it is already in front: it stays, the app keeps running.
    tray.click(item, "Open Vornix")
    time.sleep(0.5)
    assert app.running() and xwin.main_window(session.display, app.pid).viewable

    tray.click(item, "Quit Vornix", ends_app=True)
    assert app.wait(20) == 0, app.stderr()[-3000:]


def test_closing_the_window_ends_the_app_with_0(launch, session, tray):
    app = launch()
    window = shown_main_window(session, app)
    tray.wait_item(START_TIMEOUT)  # the tray exists, and still closing ends everything

    xwin.request_close(session.display, window.id)
    assert app.wait(20) == 0, app.stderr()[-3000:]

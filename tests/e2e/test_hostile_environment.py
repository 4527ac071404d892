"""A damaged or unusual desktop, as a new user may have one, each in a scratch home: damaged
website data, a read-only log folder, a full disk, no session bus, no usable home folders, and
the session ending the app with a signal. Each case says what is wrong, keeps the user's data
and stops nothing it need not stop."""

from __future__ import annotations

import datetime
import os
import pwd
import signal
import sqlite3
import subprocess
import urllib.parse
from pathlib import Path

import pytest

import xwin
from harness import APP_ID, LOG_LINE, messages, wait_for, wait_log

START_TIMEOUT = 60
OPEN_LINK = "hub://open?path=/acme/chat"
OLD_LINE = "[2020-01-01][00:00:00][zel_hub_desktop][INFO] event=old_run\n"
SCOPE = "c" * 64
TARGET = f"hub://activity?slug=acme&scope={SCOPE}&event=chat:general"


def _ready(launch, session, hub, **options):
    """Starts the app; returns it once its window shows and a hub page has reported ready."""
    before = len(hub.answers("desktop_ready"))
    app = launch(**options)
    wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable,
             START_TIMEOUT, what="the main window on screen")
    wait_for(lambda: len(hub.answers("desktop_ready")) > before, START_TIMEOUT,
             what="the hub page to report ready")
    return app


def _quit_with(app, signo=signal.SIGTERM) -> int:
    app.proc.send_signal(signo)
    return app.wait(30)


def _follow_open_link(launch, hub, env=None) -> None:
    """Hands the running app an open link through a second launch and waits for its page."""
    before = len(hub.requests("/acme/chat"))
    second = launch(args=[OPEN_LINK], env=env)
    assert second.wait(30) == 0, second.stderr()[-2000:]
    wait_for(lambda: len(hub.requests("/acme/chat")) > before, 30, what="the link's page")


def _rows(database: Path, query: str) -> list[tuple]:
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
        assert db.execute("PRAGMA quick_check").fetchall() == [("ok",)]
        return db.execute(query).fetchall()


# --------------------------------------------------------------------------------------------
# The session ends the app


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_a_quit_signal_ends_the_app_as_quit_does(launch, session, hub, home, signo):
    name = signal.Signals(signo).name
    hub.set_cookie("kept=1; Max-Age=86400; Path=/; Secure")
    hub.navigate_next_page_to("/desktop?store=" + name)
    app = launch()
    wait_for(lambda: hub.events("stored"), START_TIMEOUT, what="the page to keep a value")

    assert _quit_with(app, signo) == 0, app.stderr()[-3000:]
    text = home.log_file.read_text()
    assert text.endswith("\n")
    assert messages(text.splitlines())[-1] == f"event=app_quit_signal signal={name}"

    # The web view's data reached the disk before the end: the next run has it.
    loaded, requests = len(hub.events("loaded")), len(hub.requests("/desktop"))
    again = _ready(launch, session, hub)
    assert hub.events("loaded")[loaded]["detail"]["stored"] == name
    assert "kept=1" in hub.requests("/desktop")[requests]["cookie"]
    assert _quit_with(again) == 0


# --------------------------------------------------------------------------------------------
# Damaged website data


def test_damaged_website_data_is_kept_aside_and_fresh_stores_start(launch, session, hub, home):
    data = home.root / "data" / APP_ID
    hub.set_cookie("first=1; Max-Age=86400; Path=/; Secure")
    hub.navigate_next_page_to("/desktop?store=first")
    app = launch()
    wait_for(lambda: hub.events("stored"), START_TIMEOUT, what="the page to keep a value")
    assert _quit_with(app) == 0, app.stderr()[-3000:]

    cookies = data / "cookies.sqlite"
    [local] = list((data / "localstorage").glob("https_hub.vornix.test_*.localstorage"))
    garbage = bytes((i * 7919) % 251 for i in range(20000))
    cookies.write_bytes(garbage)  # overwritten with garbage
    truncated = local.read_bytes()[:1024]  # cut off inside its first page
    local.write_bytes(truncated)

    hub.set_cookie("second=1; Max-Age=86400; Path=/; Secure")
    hub.navigate_next_page_to("/desktop?store=second")
    loaded = len(hub.events("loaded"))
    app = _ready(launch, session, hub)
    wait_for(lambda: len(hub.events("stored")) == 2, START_TIMEOUT, what="the second value")
    lines = wait_log(home, lambda m: "event=page_load phase=Finished" in m, 10, "a page load")
    assert "][zel_hub_desktop][WARN] event=website_data_set_aside store=cookies" in "\n".join(lines)
    assert "event=website_data_set_aside store=local_storage" in messages(lines)
    # The fresh stores started empty, and work.
    assert hub.events("loaded")[loaded]["detail"]["stored"] is None
    assert _quit_with(app) == 0, app.stderr()[-3000:]

    # What was damaged is kept, as it was, under the day's date.
    today = datetime.datetime.now(datetime.timezone.utc).date()
    dates = {f"{d:%Y-%m-%d}" for d in (today, today - datetime.timedelta(days=1))}
    [kept_cookies] = data.glob("cookies.sqlite.damaged-*")
    [kept_local] = local.parent.glob(local.name + ".damaged-*")
    assert kept_cookies.name.split("damaged-")[1] in dates
    assert kept_cookies.read_bytes() == garbage
    assert kept_local.read_bytes() == truncated
    assert _rows(cookies, "SELECT name FROM moz_cookies") == [("second",)]
    assert _rows(local, "SELECT key FROM ItemTable") == [("devhub-stored",)]


# --------------------------------------------------------------------------------------------
# The log folder cannot be written


def _mount_namespace(script: str) -> list[str]:
    """A wrapper that runs `script` in a mount namespace of the app's own, then the app."""
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("mount namespaces need CAP_SYS_ADMIN")
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-ec",
            script + '\nexec "$@"', "sh"]


def test_a_read_only_log_folder_stops_nothing(launch, session, hub, home):
    logs = home.log_file.parent
    logs.mkdir(parents=True)
    home.log_file.write_text(OLD_LINE)
    wrapper = _mount_namespace(f"mount --bind '{logs}' '{logs}'\n"
                               f"mount -o remount,bind,ro '{logs}'")
    app = _ready(launch, session, hub, wrapper=wrapper)
    _follow_open_link(launch, hub)

    assert app.running()
    assert home.log_file.read_text() == OLD_LINE
    # Said once, and no line is tried again.
    said = [line for line in app.stderr().splitlines() if line.startswith("logging:")]
    assert len(said) == 1 and "Read-only file system" in said[0], said
    assert _quit_with(app) == 0, app.stderr()[-3000:]


def test_a_full_disk_loses_the_lines_it_cannot_hold_and_only_those(launch, session, hub, home,
                                                                    scratch):
    state = home.root / "state"
    logs = home.log_file.parent
    # One page of the disk holds the old log with room for less than a line: the first line of
    # the run is cut short by the full disk.
    prefill = (OLD_LINE * 67)[:4050 - 1] + "\n"
    (scratch / "prefill.log").write_text(prefill)
    wrapper = _mount_namespace(
        f"mount -t tmpfs -o size=64k tmpfs '{state}'\n"
        f"mkdir -p '{logs}'\n"
        f"cp '{scratch / 'prefill.log'}' '{logs}/desktop.log'\n"
        f"dd if=/dev/zero of='{state}/filler' bs=4096 2>/dev/null || true")
    app = _ready(launch, session, hub, wrapper=wrapper)
    inside = Path(f"/proc/{app.pid}/root") / str(home.log_file).lstrip("/")
    lost = wait_for(lambda: app.stderr().count("logging: cannot write log line: No space left"),
                    10, what="the lost lines to be reported")
    assert inside.read_text() == prefill  # nothing of the cut line is left

    # With room again, the next lines go in whole after the old ones; the lost ones stay lost.
    (Path(f"/proc/{app.pid}/root") / str(state / "filler").lstrip("/")).unlink()
    _follow_open_link(launch, hub)
    text = wait_for(lambda: (t := inside.read_text()) and
                    "event=deep_link_navigation_dispatched" in t and t, 30, what="the link's lines")
    assert text.startswith(prefill)
    added = text[len(prefill):].splitlines()
    assert all(LOG_LINE.fullmatch(line) for line in added), added
    assert not [m for m in messages(added) if m.startswith("event=app_start")]
    assert app.stderr().count("logging: cannot write log line") == lost
    assert _quit_with(app) == 0, app.stderr()[-3000:]


# --------------------------------------------------------------------------------------------
# No session bus


def test_without_a_session_bus_the_window_the_hub_and_links_work(launch, session, hub, home,
                                                                  scratch):
    env = {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={scratch / 'no-bus'}"}
    run = ["desktop_unread", "desktop_notification_permission", "desktop_notification_send",
           "page_permission"]
    hub.navigate_next_page_to("/desktop?" + urllib.parse.urlencode(
        {"run": ",".join(run), "count": "3", "target": TARGET, "title": "Hello", "body": "there"}))
    app = _ready(launch, session, hub, env=env)
    wait_for(lambda: all(hub.answers(c) for c in run), START_TIMEOUT, what=f"answers to {run}")

    assert hub.answers("desktop_unread") == [
        {"command": "desktop_unread", "error": "tray unavailable"}]
    assert hub.answers("desktop_notification_permission") == [
        {"command": "desktop_notification_permission", "answer": "denied"}]
    assert hub.answers("desktop_notification_send") == [
        {"command": "desktop_notification_send", "error": "notification delivery unavailable"}]
    assert hub.answers("page_permission") == [
        {"command": "page_permission", "answer": {"answer": "denied", "permission": "denied"}}]
    lines = home.log_lines()
    assert "][zel_hub_desktop][WARN] event=desktop_services_unavailable" in "\n".join(lines)

    _follow_open_link(launch, hub, env=env)
    assert _quit_with(app) == 0, app.stderr()[-3000:]


# --------------------------------------------------------------------------------------------
# No usable home folders


def _tree(root: Path) -> dict[str, tuple]:
    return {str(p.relative_to(root)): (p.is_dir(), p.stat().st_size if p.is_file() else 0,
                                       p.stat().st_mtime_ns)
            for p in root.rglob("*")}


def _elsewhere() -> list[Path]:
    """Where the app would keep its files for this user without usable folders."""
    home = Path(pwd.getpwuid(os.getuid()).pw_dir)
    return [home / ".local/state" / APP_ID, home / ".local/share" / APP_ID,
            home / ".cache" / APP_ID, Path(f"/tmp/{APP_ID}-{os.getuid()}")]


@pytest.mark.parametrize("case", ["home-unset", "data-home-is-a-file", "state-home-is-a-file",
                                  "cache-home-inside-a-file", "runtime-dir-is-a-file"])
def test_without_usable_folders_the_app_says_so_and_writes_nothing(launch, home, case):
    blocker = home.root / "a-file"
    blocker.write_text("not a folder")
    env, error = {
        "home-unset": ({"HOME": None}, "cannot start: HOME is not set"),
        "data-home-is-a-file": ({"XDG_DATA_HOME": str(blocker)},
                                f"cannot start: XDG_DATA_HOME ({blocker}) is not a folder"),
        "state-home-is-a-file": ({"XDG_STATE_HOME": str(blocker)},
                                 f"cannot start: XDG_STATE_HOME ({blocker}) is not a folder"),
        "cache-home-inside-a-file": (
            {"XDG_CACHE_HOME": str(blocker / "cache")},
            f"cannot start: XDG_CACHE_HOME ({blocker}/cache) cannot be made: {blocker} is not a "
            "folder"),
        "runtime-dir-is-a-file": ({"XDG_RUNTIME_DIR": str(blocker)},
                                  f"cannot start: XDG_RUNTIME_DIR ({blocker}) is not a folder"),
    }[case]
    before, elsewhere = _tree(home.root), [p.exists() for p in _elsewhere()]

    app = launch(env=env)
    assert app.wait(30) == 1
    assert error in app.stderr().splitlines(), app.stderr()[-2000:]
    assert _tree(home.root) == before
    assert [p.exists() for p in _elsewhere()] == elsewhere

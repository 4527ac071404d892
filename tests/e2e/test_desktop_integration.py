"""What the desktop sees of the app: the light or dark appearance the desktop portal publishes
reaches the hub page at start-up and while the app runs, and the window's class is the one the
desktop entry names, so docks group the window under the entry."""

from __future__ import annotations

import configparser
import subprocess
from pathlib import Path

import pytest

import xwin
from conftest import VERSION
from harness import PYTHON, _die_with_parent, _terminate, wait_for

ENTRY = Path(__file__).resolve().parents[2] / "packaging" / "app.vornix.hub.desktop.desktop"
START_TIMEOUT = 90


class FakePortal:
    def __init__(self, env: dict[str, str], scheme: int) -> None:
        self.proc = subprocess.Popen([PYTHON, str(Path(__file__).with_name("fake_portal.py")),
                                      str(scheme)],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, preexec_fn=_die_with_parent)
        if self.proc.stdout.readline().strip() != "ready":
            _terminate(self.proc)
            raise RuntimeError("the fake portal did not start")

    def set(self, scheme: int) -> None:
        self.proc.stdin.write(f"set {scheme}\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == f"set {scheme}"

    def stop(self) -> None:
        _terminate(self.proc)


@pytest.fixture
def portal(session, home):
    started: list[FakePortal] = []

    def _start(scheme: int) -> FakePortal:
        started.append(FakePortal(session.env(home), scheme))
        return started[-1]

    yield _start
    for fake in started:
        fake.stop()


def page_is_dark(hub) -> bool | None:
    """Whether the hub page last reported prefers-color-scheme: dark (None before any report)."""
    reports = [e for e in hub.events("color_scheme") if e.get("page") == "/desktop"]
    return reports[-1]["detail"]["dark"] if reports else None


def test_the_page_follows_the_portals_color_scheme_live(portal, launch, hub):
    fake = portal(1)
    app = launch()
    wait_for(lambda: page_is_dark(hub) is True, START_TIMEOUT,
             what="the hub page to see prefers-color-scheme: dark")
    # Once the page has reported ready the watchdog leaves it in place for the changes below.
    wait_for(lambda: any("answer" in a for a in hub.answers("desktop_ready")), START_TIMEOUT,
             what="the hub page to report ready")

    fake.set(2)
    wait_for(lambda: page_is_dark(hub) is False, 30, what="the change to light to reach the page")
    fake.set(1)
    wait_for(lambda: page_is_dark(hub) is True, 30, what="the change to dark to reach the page")
    # No preference: the theme's own choice, which is light for the default theme.
    fake.set(0)
    wait_for(lambda: page_is_dark(hub) is False, 30, what="no preference to give the theme's light")
    assert app.running(), app.stderr()[-3000:]


def test_the_window_class_is_the_entrys_startup_wm_class_and_its_icon_fits_any_scale(
        launch, session):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(ENTRY)
    wanted = entry["Desktop Entry"]["StartupWMClass"]
    app = launch()
    window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable and w,
                      START_TIMEOUT, what="the main window")
    assert xwin.wm_class(session.display, window.id) == (wanted, wanted)
    # The window's icon comes in the 32-pixel size and one large enough for scale 2 and up.
    sizes = xwin.icon_sizes(session.display, window.id)
    assert (32, 32) in sizes and max(w for w, _ in sizes) >= 64, sizes


def test_a_forwarded_launch_presents_the_window_with_its_startup_id(launch, session, hub):
    app = launch()
    window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable and w,
                      START_TIMEOUT, what="the main window")
    # The launcher's startup notification id travels with the link to the running app, which
    # presents its window with it (X11's startup notification; the id carries the launch time).
    startup_id = "vornix-launcher/7-0-e2e_TIME4242"
    second = launch(args=["hub://open?path=/acme/chat%3Fthread%3DS1"],
                    env={"DESKTOP_STARTUP_ID": startup_id})
    assert second.wait(30) == 0, second.stderr()[-2000:]
    wait_for(lambda: any(r["path"] == "/acme/chat?thread=S1" for r in hub.requests()), 30,
             what="the link to reach the window")
    wait_for(lambda: xwin.text_property(session.display, window.id, "_NET_STARTUP_ID")
             == startup_id, 30, what="the window to be presented with the launch's startup id")


def run_without_display(binary: Path, *args: str,
                        home: Path | None = None) -> subprocess.CompletedProcess:
    # No display and no bus: the options are answered before anything of the desktop starts.
    env = {"PATH": "/usr/bin:/bin", "ASAN_OPTIONS": "detect_leaks=0"}
    if home is not None:
        env["HOME"] = str(home)
    return subprocess.run([str(binary), *args], env=env, capture_output=True, text=True,
                          timeout=60)


def test_version_and_help_are_answered_without_starting(app_binary, tmp_path):
    version = run_without_display(app_binary, "--version")
    assert (version.returncode, version.stdout) == (0, f"Larkmoor Hub {VERSION} (app)\n"), \
        version.stderr
    for option in ("--help", "-h"):
        usage = run_without_display(app_binary, option)
        assert usage.returncode == 0, usage.stderr
        assert usage.stdout.startswith("Usage: zel-hub-desktop [LINK...]\n")
        assert "--version" in usage.stdout
    # Anything else is a start of the app as before, which needs a home, then the display.
    for args in (["--Version"], ["hub://open?path=%2Fx", "--version"]):
        started = run_without_display(app_binary, *args, home=tmp_path)
        assert started.returncode == 101 and "Usage" not in started.stdout, args
        assert "cannot open the display" in started.stderr, started.stderr

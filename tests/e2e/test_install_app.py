"""The user tarball (package kind app) as a user without root meets it: unpacked anywhere,
install.sh puts the app under ~/.local/opt with its desktop entry, icons and link handling; the
app starts from the entry's Exec line, opens hub: links given to the desktop, updates itself from
the dev hub to a signed 0.1.8 tarball and restarts into it; install.sh --uninstall leaves nothing
of the installation behind.

The packages are made by scripts/package from this test build (its test hooks reach the dev
hub), once per module."""

from __future__ import annotations

import configparser
import os
import subprocess
import tarfile
from pathlib import Path

import pytest

from conftest import APP, VERSION
from installs import (
    APP_ID, ENTRY_ID, NEXT_VERSION, assert_link_handler, build_packages, open_link_through_desktop,
    start_updating, wait_installed, wait_restarted)

@pytest.fixture(scope="module")
def tarballs(tmp_path_factory) -> dict[str, Path]:
    if not APP.is_file():
        pytest.skip(f"the app is not built yet ({APP})")
    return build_packages(tmp_path_factory.mktemp("packages"), "app", (VERSION, NEXT_VERSION))


def tree(root: Path) -> set[str]:
    return {str(p.relative_to(root)) for p in root.rglob("*")}


def exec_line(entry: Path) -> list[str]:
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(entry)
    return parser["Desktop Entry"]["Exec"].split()


def test_tarball_installs_runs_updates_and_uninstalls(tarballs, session, hub, home, scratch,
                                                      artifacts):
    env = session.env(home)
    before = tree(home.root)

    unpacked = scratch / "download"
    unpacked.mkdir()
    with tarfile.open(tarballs[VERSION]) as tar:
        tar.extractall(unpacked)
    done = subprocess.run([str(unpacked / "install.sh")], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr

    app_dir = Path(env["HOME"]) / ".local/opt/vornix-hub"
    entry = Path(env["XDG_DATA_HOME"]) / "applications" / ENTRY_ID
    assert exec_line(entry) == [f"{app_dir}/zel-hub-desktop", "%u"]
    for size in ("32x32", "48x48", "64x64", "128x128", "256x256"):
        assert (Path(env["XDG_DATA_HOME"]) / f"icons/hicolor/{size}/apps/{APP_ID}.png").is_file()
    assert_link_handler(env)

    # Started the way the launcher starts it, it finds an update, installs it and restarts.
    command = [arg for arg in exec_line(entry) if arg != "%u"]
    app = start_updating(Path(command[0]), tarballs[NEXT_VERSION], session, hub, home, artifacts)
    try:
        steps = wait_installed(hub)
        assert steps["checked"]["update"]["version"] == NEXT_VERSION
        wait_restarted(app, home)
        installed = subprocess.run([str(app_dir / "zel-hub-desktop"), "--version"],
                                   capture_output=True, text=True, timeout=60, env=env)
        assert installed.stdout == f"Larkmoor Hub {NEXT_VERSION} (app)\n"
        assert Path(f"/proc/{app.pid}/exe").resolve() == (app_dir / "zel-hub-desktop").resolve()

        open_link_through_desktop(env, hub)
    finally:
        app.stop()

    # The installation's own install.sh (the updated one) removes exactly what it added.
    done = subprocess.run([str(app_dir / "install.sh"), "--uninstall"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # What the app itself kept while it ran (its log, web data, caches, runtime files, its window's
    # kept size and zoom, and the spell checker's personal word list) is the user's, not the
    # installation's.
    own = ("state", "cache", "runtime", "data/" + APP_ID, "home/.cache", "config/" + APP_ID,
           "config/enchant")
    left = sorted(p for p in tree(home.root) - before
                  if not any(p == o or p.startswith(o + "/") for o in own))
    assert left == [], left
    assert not os.path.exists(app_dir)

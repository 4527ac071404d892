"""The .deb on this machine: installed with dpkg, it puts the app in /opt/vornix-hub with the
/usr/bin link, makes the system's desktop entry the handler of zelhub: and hub: links, and a
hub: link opened through the desktop reaches the running app; purged, it leaves nothing behind.

Installing a package needs root (CI runs the tests as root); without it the test is skipped.
The package is made by scripts/package from this test build (its test hooks reach the dev hub)."""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import VERSION
from harness import App, wait_for
from test_install_app import ENTRY_ID, START_TIMEOUT, build_packages

PACKAGE = "zel-hub-desktop"


def dpkg(*args: str) -> subprocess.CompletedProcess:
    """dpkg, waiting its turn when another package tool holds the lock."""
    deadline = time.monotonic() + 300
    while True:
        done = subprocess.run(["dpkg", *args], capture_output=True, text=True, timeout=600)
        if done.returncode == 0 or "lock" not in done.stderr or time.monotonic() > deadline:
            return done
        time.sleep(2)


def installed_version() -> str | None:
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", PACKAGE],
                          capture_output=True, text=True)
    words = done.stdout.split()
    return words[-1] if done.returncode == 0 and words[:3] == ["install", "ok", "installed"] else None


@pytest.fixture(scope="module")
def debs(tmp_path_factory) -> dict[str, Path]:
    if os.geteuid() != 0:
        pytest.skip("installing a .deb needs root: run the tests as root (CI does)")
    if installed_version() is not None:
        pytest.skip(f"{PACKAGE} is installed on this machine already; the test would replace it")
    return build_packages(tmp_path_factory.mktemp("packages"), "deb", (VERSION,))


@pytest.fixture
def installed(debs):
    done = dpkg("-i", str(debs[VERSION]))
    try:
        assert done.returncode == 0, done.stdout + done.stderr
        files = subprocess.run(["dpkg", "-L", PACKAGE], check=True, capture_output=True,
                               text=True).stdout.splitlines()
        yield files
    finally:
        purged = dpkg("--purge", PACKAGE)
        assert purged.returncode == 0, purged.stdout + purged.stderr


def test_deb_installs_handles_links_and_purges_clean(installed, session, hub, home, artifacts):
    files = installed
    assert installed_version() == VERSION
    assert os.readlink("/usr/bin/zel-hub-desktop") == "/opt/vornix-hub/zel-hub-desktop"
    assert {"/opt/vornix-hub/zel-hub-desktop", "/opt/vornix-hub/zel-hub-update-helper",
            f"/usr/share/applications/{ENTRY_ID}"} <= set(files)
    version = subprocess.run(["zel-hub-desktop", "--version"], capture_output=True, text=True,
                             timeout=60, env={"PATH": "/usr/bin:/bin",
                                              "ASAN_OPTIONS": "detect_leaks=0"})
    assert version.stdout == f"Larkmoor Hub {VERSION} (deb)\n"

    # A user with no settings of their own gets the system's entry for both schemes.
    env = session.env(home)
    for scheme in ("zelhub", "hub"):
        query = subprocess.run(["xdg-mime", "query", "default", f"x-scheme-handler/{scheme}"],
                               env=env, capture_output=True, text=True, timeout=30)
        assert query.stdout.strip() == ENTRY_ID

    app = App(binary=Path("/usr/bin/zel-hub-desktop"), session=session, home=home,
              output_dir=artifacts)
    app.start()
    try:
        wait_for(lambda: any("answer" in a for a in hub.answers("desktop_ready")), START_TIMEOUT,
                 what="the hub page to report ready")
        subprocess.run(["gio", "open", "hub://open?path=%2Facme%2Fchat"], env=env, check=True, timeout=60)
        wait_for(lambda: hub.requests("/acme/chat"), START_TIMEOUT,
                 what="the window to load /acme/chat")
        assert app.running(), app.stderr()[-3000:]
    finally:
        app.stop()

    purged = dpkg("--purge", PACKAGE)
    assert purged.returncode == 0, purged.stdout + purged.stderr
    assert installed_version() is None
    # Every file the package held is gone, and so is its application folder.
    assert [f for f in files if os.path.isfile(f) or os.path.islink(f)] == []
    assert not os.path.exists("/opt/vornix-hub")

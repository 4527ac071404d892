"""The .deb on this machine: installed with dpkg, it puts the app in /opt/vornix-hub with the
/usr/bin link and makes the system's desktop entry the handler of zelhub: and hub: links; the
running app updates itself from the dev hub to a signed 0.1.8 .deb that dpkg installs and
restarts into it; a hub: link opened through the desktop reaches it; purged, it leaves nothing
behind.

Installing a package needs root (CI runs the tests as root); without it the test is skipped.
The package is made by scripts/package from this test build (its test hooks reach the dev hub)."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

from conftest import VERSION
from installs import (
    ENTRY_ID, NEXT_VERSION, PACKAGE, assert_link_handler, build_packages, dpkg, installed_version,
    open_link_through_desktop, start_updating, wait_installed, wait_restarted)


@pytest.fixture(scope="module")
def debs(tmp_path_factory) -> dict[str, Path]:
    if os.geteuid() != 0:
        pytest.skip("installing a .deb needs root: run the tests as root (CI does)")
    if installed_version() is not None:
        pytest.skip(f"{PACKAGE} is installed on this machine already; the test would replace it")
    return build_packages(tmp_path_factory.mktemp("packages"), "deb", (VERSION, NEXT_VERSION))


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


def test_deb_installs_updates_handles_links_and_purges_clean(debs, installed, session, hub, home,
                                                             artifacts):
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
    assert_link_handler(env)

    # The release is a .deb, offered under the key of this package kind.
    app = start_updating(Path("/usr/bin/zel-hub-desktop"), debs[NEXT_VERSION], session, hub, home,
                         artifacts, target="linux-x86_64-deb")
    try:
        wait_installed(hub)
        # dpkg installed it, so its database knows the new version.
        assert installed_version() == NEXT_VERSION
        wait_restarted(app, home)
        # The same process runs the new executable (the old one's file was replaced, not kept).
        assert os.readlink(f"/proc/{app.pid}/exe") == "/opt/vornix-hub/zel-hub-desktop"
        version = subprocess.run(["zel-hub-desktop", "--version"], capture_output=True, text=True,
                                 timeout=60, env={"PATH": "/usr/bin:/bin",
                                                  "ASAN_OPTIONS": "detect_leaks=0"})
        assert version.stdout == f"Larkmoor Hub {NEXT_VERSION} (deb)\n"

        open_link_through_desktop(env, hub)
        assert app.running(), app.stderr()[-3000:]
    finally:
        app.stop()

    files += subprocess.run(["dpkg", "-L", PACKAGE], check=True, capture_output=True,
                            text=True).stdout.splitlines()
    purged = dpkg("--purge", PACKAGE)
    assert purged.returncode == 0, purged.stdout + purged.stderr
    assert installed_version() is None
    # Every file either version held is gone, and so is the application folder.
    assert [f for f in files if os.path.isfile(f) or os.path.islink(f)] == []
    assert not os.path.exists("/opt/vornix-hub")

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
import time
from pathlib import Path

import pytest

from conftest import VERSION
from harness import App, messages, wait_for
from test_install_app import ENTRY_ID, NEXT_VERSION, START_TIMEOUT, UPDATE_TIMEOUT, build_packages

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
    for scheme in ("zelhub", "hub"):
        query = subprocess.run(["xdg-mime", "query", "default", f"x-scheme-handler/{scheme}"],
                               env=env, capture_output=True, text=True, timeout=30)
        assert query.stdout.strip() == ENTRY_ID

    # The release is a .deb, offered under the key of this package kind.
    hub._control("/updates/release", f'{{"version": "{NEXT_VERSION}", "package": '
                                     f'"{debs[NEXT_VERSION]}", "target": "linux-x86_64-deb"}}')
    hub.navigate_next_page_to("https://hub.vornix.test/desktop/update")
    app = App(binary=Path("/usr/bin/zel-hub-desktop"), session=session, home=home,
              output_dir=artifacts,
              extra_env={"VORNIX_TEST_UPDATE_PUBKEY": hub.info["update_pubkey"]})
    app.start()
    try:
        steps = lambda: {e["detail"]["step"]: e["detail"] for e in hub.events("update_step")}  # noqa: E731
        wait_for(lambda: "installed" in steps() or "failed" in steps(), UPDATE_TIMEOUT,
                 what="the update page to install or fail")
        assert "failed" not in steps(), steps()["failed"]
        # dpkg installed it, so its database knows the new version.
        assert installed_version() == NEXT_VERSION
        wait_for(lambda: messages(home.log_lines()).count(f"event=app_start version={VERSION}") == 2,
                 START_TIMEOUT, what="the restarted app's event=app_start line")
        assert app.running(), app.stderr()[-3000:]
        # The same process runs the new executable (the old one's file was replaced, not kept).
        assert os.readlink(f"/proc/{app.pid}/exe") == "/opt/vornix-hub/zel-hub-desktop"
        version = subprocess.run(["zel-hub-desktop", "--version"], capture_output=True, text=True,
                                 timeout=60, env={"PATH": "/usr/bin:/bin",
                                                  "ASAN_OPTIONS": "detect_leaks=0"})
        assert version.stdout == f"Larkmoor Hub {NEXT_VERSION} (deb)\n"

        subprocess.run(["gio", "open", "hub://open?path=%2Facme%2Fchat"], env=env, check=True, timeout=60)
        wait_for(lambda: hub.requests("/acme/chat"), START_TIMEOUT,
                 what="the window to load /acme/chat")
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

"""The .deb's update as a person installs it: the app installed from the .deb runs as a local user
who is not root, and its update page asks for the signed 0.1.8 .deb with download_and_install.
The program cannot replace a root-owned installation itself, so it runs the update helper through
pkexec, which asks polkitd on the system bus.

- With a polkit rule that grants the helper's action to that user, pkexec runs the helper as root,
  the helper hands the verified package to dpkg, dpkg's database shows 0.1.8 and the app restarts
  into it, still as that user.
- With no rule and no authentication agent, the page's install answer names the authorization
  that was missing, and nothing changes: dpkg's database, the installed files, the app running.

Needs root (to install the .deb, make the user and run polkitd on a private system bus in a
mount namespace of its own, see private_system.py); without it the test is skipped. The package is
made by scripts/package from this test build. A test build's helper takes the dev hub's per-run key
under pkexec only because root pins it beside the helper (test-update-pubkey in /opt/vornix-hub),
as the test does here."""

from __future__ import annotations

import hashlib
import os
import subprocess
from pathlib import Path

import pytest

from conftest import VERSION
from harness import Home, Session, SessionBus
from installs import (
    APP_ID, NEXT_VERSION, PACKAGE, build_packages, dpkg, installed_version, start_updating,
    wait_installed, wait_restarted, wait_update_outcome)
from private_system import LocalUser, PrivateSystem, as_user, can_make_mount_namespace

APP_FOLDER = Path("/opt/vornix-hub")
INSTALLED_APP = Path("/usr/bin/zel-hub-desktop")
ACTION = f"{APP_ID}.update"  # packaging/app.vornix.hub.desktop.update.policy
PINNED_KEY = APP_FOLDER / "test-update-pubkey"
RULE = """polkit.addRule(function (action, subject) {
  if (action.id == "%s" && subject.user == "%s") {
    return polkit.Result.YES;
  }
});
"""


@pytest.fixture(scope="module")
def debs(tmp_path_factory) -> dict[str, Path]:
    if os.geteuid() != 0:
        pytest.skip("installing a .deb, making a user and running polkitd need root: run the "
                    "tests as root (CI does)")
    reason = can_make_mount_namespace()
    if reason is not None:
        pytest.skip(f"this machine cannot make a mount namespace for a private system bus: {reason}")
    if installed_version() is not None:
        pytest.skip(f"{PACKAGE} is installed on this machine already; the test would replace it")
    return build_packages(tmp_path_factory.mktemp("packages"), "deb", (VERSION, NEXT_VERSION))


@pytest.fixture
def user():
    person = LocalUser(f"vxpk{os.getpid()}").start()
    yield person
    person.stop()


@pytest.fixture
def installed(debs, hub):
    done = dpkg("-i", str(debs[VERSION]))
    try:
        assert done.returncode == 0, done.stdout + done.stderr
        PINNED_KEY.write_text(hub.info["update_pubkey"] + "\n")
        PINNED_KEY.chmod(0o644)
        yield
    finally:
        PINNED_KEY.unlink(missing_ok=True)
        purged = dpkg("--purge", PACKAGE)
        assert purged.returncode == 0, purged.stdout + purged.stderr
        assert not APP_FOLDER.exists()


@pytest.fixture
def user_session(user, display, hub, scratch):
    """The user's own home and session bus on the test's display, reaching the dev hub."""
    scratch.chmod(0o755)  # the user reaches its home and the dev hub's authority through it
    home = Home(scratch / "user", lang="C.UTF-8")
    user.give(home.root)
    bus = SessionBus(user=user.name).start()
    yield Session(display=display, bus_address=bus.address, hub=hub), home
    bus.stop()


def installation() -> dict[str, str]:
    """What is installed: each file of the application folder with its digest, and the entries
    of /opt (a staging folder left beside the installation would show)."""
    files = {str(p): hashlib.sha256(p.read_bytes()).hexdigest()
             for p in sorted(APP_FOLDER.rglob("*")) if p.is_file() and not p.is_symlink()}
    return {**files, "/opt": " ".join(sorted(os.listdir("/opt")))}


def uid_of(pid: int) -> int:
    return os.stat(f"/proc/{pid}").st_uid


def test_a_user_polkit_lets_through_updates_through_pkexec(debs, installed, user, user_session,
                                                           hub, scratch, artifacts):
    session, home = user_session
    system = PrivateSystem(scratch / "system", {"60-vornix-update.rules": RULE % (ACTION, user.name)})
    system.start()
    try:
        app = start_updating(INSTALLED_APP, debs[NEXT_VERSION], session, hub, home, artifacts,
                             target="linux-x86_64-deb", one_step=True,
                             wrapper=system.enter(*as_user(user)))
        try:
            steps = wait_installed(hub)
            assert steps["installed"]["events"]["last"] == {"event": "Finished"}
            # The helper ran as root through pkexec: dpkg's database knows the new version.
            assert installed_version() == NEXT_VERSION
            wait_restarted(app, home)
            # The app was the user's from the start to the restart into 0.1.8.
            assert uid_of(app.pid) == user.uid
            assert os.readlink(f"/proc/{app.pid}/exe") == str(APP_FOLDER / "zel-hub-desktop")
        finally:
            app.stop()
    finally:
        system.stop()
    assert not app.programming_errors(), "\n".join(app.programming_errors())
    version = subprocess.run([str(INSTALLED_APP), "--version"], capture_output=True, text=True,
                             timeout=60, env={"PATH": "/usr/bin:/bin", "ASAN_OPTIONS": "detect_leaks=0"})
    assert version.stdout == f"Larkmoor Hub {NEXT_VERSION} (deb)\n"


def test_without_a_rule_or_an_agent_the_page_learns_what_is_missing(debs, installed, user,
                                                                     user_session, hub, scratch,
                                                                     artifacts):
    session, home = user_session
    system = PrivateSystem(scratch / "system", {})
    system.start()
    before = installation()
    try:
        app = start_updating(INSTALLED_APP, debs[NEXT_VERSION], session, hub, home, artifacts,
                             target="linux-x86_64-deb", one_step=True,
                             wrapper=system.enter(*as_user(user)))
        try:
            steps = wait_update_outcome(hub)
            assert "installed" not in steps
            assert steps["failed"] == {
                "step": "failed", "at": "install",
                "error": f"administrator rights could not be obtained for {ACTION}: "
                         "no authentication agent found"}
            assert installed_version() == VERSION
            assert installation() == before
            assert app.running(), app.stderr()[-3000:]
            assert uid_of(app.pid) == user.uid
        finally:
            app.stop()
    finally:
        system.stop()
    assert not app.programming_errors(), "\n".join(app.programming_errors())

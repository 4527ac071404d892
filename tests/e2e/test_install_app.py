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
from harness import REPO, App, messages, wait_for

APP_ID = "app.vornix.hub.desktop"
ENTRY_ID = f"{APP_ID}.desktop"
NEXT_VERSION = "0.1.8"
START_TIMEOUT = 90
UPDATE_TIMEOUT = 240


def build_packages(out: Path, kind: str, versions: tuple[str, ...]) -> dict[str, Path]:
    """scripts/package from the build the tests run (build/<preset>/bin), one package per version."""
    preset = APP.resolve().parent.parent.name
    built = {}
    for version in versions:
        done = subprocess.run([str(REPO / "scripts/package"), "--preset", preset, "--no-build",
                               "--kind", kind, "--version", version, "--out", str(out / version)],
                              capture_output=True, text=True, timeout=900)
        assert done.returncode == 0, done.stderr
        (path,) = done.stdout.split()
        built[version] = Path(path)
    return built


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
    for scheme in ("zelhub", "hub"):
        query = subprocess.run(["xdg-mime", "query", "default", f"x-scheme-handler/{scheme}"],
                               env=env, capture_output=True, text=True, timeout=30)
        assert query.stdout.strip() == ENTRY_ID

    # Started the way the launcher starts it, it finds an update, installs it and restarts.
    hub._control("/updates/release",
                 f'{{"version": "{NEXT_VERSION}", "package": "{tarballs[NEXT_VERSION]}"}}')
    hub.navigate_next_page_to("https://hub.vornix.test/desktop/update")
    command = [arg for arg in exec_line(entry) if arg != "%u"]
    app = App(binary=Path(command[0]), session=session, home=home, output_dir=artifacts,
              extra_env={"VORNIX_TEST_UPDATE_PUBKEY": hub.info["update_pubkey"]})
    app.start()
    try:
        steps = lambda: {e["detail"]["step"]: e["detail"] for e in hub.events("update_step")}  # noqa: E731
        wait_for(lambda: "installed" in steps() or "failed" in steps(), UPDATE_TIMEOUT,
                 what="the update page to install or fail")
        assert "failed" not in steps(), steps()["failed"]
        assert steps()["checked"]["update"]["version"] == NEXT_VERSION
        wait_for(lambda: messages(home.log_lines()).count(f"event=app_start version={VERSION}") == 2,
                 START_TIMEOUT, what="the restarted app's event=app_start line")
        assert app.running(), app.stderr()[-3000:]
        installed = subprocess.run([str(app_dir / "zel-hub-desktop"), "--version"],
                                   capture_output=True, text=True, timeout=60, env=env)
        assert installed.stdout == f"Larkmoor Hub {NEXT_VERSION} (app)\n"
        assert Path(f"/proc/{app.pid}/exe").resolve() == (app_dir / "zel-hub-desktop").resolve()

        # A hub: link opened through the desktop reaches the running app, which loads the page.
        subprocess.run(["gio", "open", "hub://open?path=%2Facme%2Fchat"], env=env, check=True, timeout=60)
        wait_for(lambda: hub.requests("/acme/chat"), START_TIMEOUT,
                 what="the window to load /acme/chat")
    finally:
        app.stop()

    # The installation's own install.sh (the updated one) removes exactly what it added.
    done = subprocess.run([str(app_dir / "install.sh"), "--uninstall"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # What the app itself kept while it ran (its log, web data, caches and runtime files) is the
    # user's, not the installation's.
    own = ("state", "cache", "runtime", "data/" + APP_ID, "home/.cache")
    left = sorted(p for p in tree(home.root) - before
                  if not any(p == o or p.startswith(o + "/") for o in own))
    assert left == [], left
    assert not os.path.exists(app_dir)

"""What the installation tests share: packages made from this test build, dpkg, and the steps
every installed app goes through (the desktop's link handlers, an update from the dev hub and the
restart into it, a hub: link reaching the running app)."""

from __future__ import annotations

import json
import subprocess
import time
from pathlib import Path

from conftest import APP, VERSION
from harness import REPO, App, DevHub, Home, Session, messages, wait_for

APP_ID = "app.vornix.hub.desktop"
ENTRY_ID = f"{APP_ID}.desktop"
PACKAGE = "zel-hub-desktop"  # the .deb's package name
NEXT_VERSION = "0.1.8"
START_TIMEOUT = 90
UPDATE_TIMEOUT = 240


def dpkg(*args: str) -> subprocess.CompletedProcess:
    """dpkg, waiting its turn when another package tool holds the lock."""
    deadline = time.monotonic() + 300
    while True:
        done = subprocess.run(["dpkg", *args], capture_output=True, text=True, timeout=600)
        if done.returncode == 0 or "lock" not in done.stderr or time.monotonic() > deadline:
            return done
        time.sleep(2)


def installed_version() -> str | None:
    """The version of the .deb that dpkg's database holds as installed, or None."""
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", PACKAGE],
                          capture_output=True, text=True)
    words = done.stdout.split()
    return words[-1] if done.returncode == 0 and words[:3] == ["install", "ok", "installed"] else None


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


def assert_link_handler(env: dict[str, str]) -> None:
    """The desktop entry handles zelhub: and hub: links for the user of `env`."""
    for scheme in ("zelhub", "hub"):
        query = subprocess.run(["xdg-mime", "query", "default", f"x-scheme-handler/{scheme}"],
                               env=env, capture_output=True, text=True, timeout=30)
        assert query.stdout.strip() == ENTRY_ID


def start_updating(binary: Path, package: Path, session: Session, hub: DevHub, home: Home,
                   artifacts: Path, target: str | None = None, one_step: bool = False,
                   wrapper: list[str] | None = None) -> App:
    """Makes `package` the dev hub's release (under `target`, else the default key) and starts
    the installed app at `binary` (through `wrapper`, see App), whose first page is the update
    page: it checks, downloads, installs (`one_step`: with download_and_install) and restarts."""
    release = {"version": NEXT_VERSION, "package": str(package)}
    if target is not None:
        release["target"] = target
    hub._control("/updates/release", json.dumps(release))
    page = "https://hub.vornix.test/desktop/update" + ("?one-step=1" if one_step else "")
    hub.navigate_next_page_to(page)
    app = App(binary=binary, session=session, home=home, output_dir=artifacts,
              extra_env={"VORNIX_TEST_UPDATE_PUBKEY": hub.info["update_pubkey"]},
              wrapper=wrapper or [])
    app.start()
    return app


def wait_update_outcome(hub: DevHub) -> dict:
    """Waits for the update page to install or fail. The steps it reported, by name."""
    steps = lambda: {e["detail"]["step"]: e["detail"] for e in hub.events("update_step")}  # noqa: E731
    wait_for(lambda: "installed" in steps() or "failed" in steps(), UPDATE_TIMEOUT,
             what="the update page to install or fail")
    return steps()


def wait_installed(hub: DevHub) -> dict:
    """Waits for the update page to install or fail; fails the test on failure. The steps."""
    steps = wait_update_outcome(hub)
    assert "failed" not in steps, steps["failed"]
    return steps


def wait_restarted(app: App, home: Home) -> None:
    """Waits for the second start in the log (the restart into the update); the app runs on."""
    wait_for(lambda: messages(home.log_lines()).count(f"event=app_start version={VERSION}") == 2,
             START_TIMEOUT, what="the restarted app's event=app_start line")
    assert app.running(), app.stderr()[-3000:]


def open_link_through_desktop(env: dict[str, str], hub: DevHub) -> None:
    """A hub: link opened through the desktop reaches the running app, which loads the page."""
    subprocess.run(["gio", "open", "hub://open?path=%2Facme%2Fchat"], env=env, check=True, timeout=60)
    wait_for(lambda: hub.requests("/acme/chat"), START_TIMEOUT,
             what="the window to load /acme/chat")

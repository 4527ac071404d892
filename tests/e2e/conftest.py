"""Fixtures: every test gets its own X server, session bus, dev hub and home folders.

Environment (set by CTest, see CMakeLists.txt):
  VORNIX_APP                  the zel-hub-desktop binary
  VORNIX_E2E_ARTIFACTS        folder for screenshots, app output and log copies
  VORNIX_E2E_TIMEOUT_SECONDS  the build's connection watchdog delay
  VORNIX_E2E_VERSION          the build's application version
"""

from __future__ import annotations

import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

# The session building blocks (harness, xwin) live with the dev hub, which runs headless too.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "devhub"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import (  # noqa: E402
    REPO, App, DevHub, FakeWatcher, Home, Session, SessionBus, Tray, Xvfb)

APP = Path(os.environ.get("VORNIX_APP", REPO / "build/test/bin/zel-hub-desktop"))
ARTIFACTS = Path(os.environ.get("VORNIX_E2E_ARTIFACTS", REPO / "build/test/artifacts"))
WATCHDOG_SECONDS = float(os.environ.get("VORNIX_E2E_TIMEOUT_SECONDS", "12"))
VERSION = os.environ.get("VORNIX_E2E_VERSION", "0.1.7")


def _safe(name: str) -> str:
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", name)[:120]


@pytest.fixture
def artifacts(request) -> Path:
    path = ARTIFACTS / "e2e" / _safe(request.node.name)
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


@pytest.fixture
def scratch():
    # Short absolute paths: the app's single-instance socket lives in XDG_RUNTIME_DIR.
    path = Path(tempfile.mkdtemp(prefix="vxe2e-", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def display():
    server = Xvfb().start()
    yield server.display
    server.stop()


@pytest.fixture
def bus():
    daemon = SessionBus().start()
    yield daemon.address
    daemon.stop()


@pytest.fixture
def hub(scratch):
    dev_hub = DevHub(scratch / "devhub").start()
    yield dev_hub
    dev_hub.stop()


@pytest.fixture
def session(display, bus, hub) -> Session:
    return Session(display=display, bus_address=bus, hub=hub)


@pytest.fixture
def watcher(session, scratch):
    fake = FakeWatcher(session.env(Home(scratch / "watcher-home"))).start()
    yield fake
    fake.stop()


@pytest.fixture
def tray(session, watcher):
    client = Tray(session.bus_address)
    yield client
    client.close()


@pytest.fixture
def app_binary() -> Path:
    if not APP.is_file() or not os.access(APP, os.X_OK):
        pytest.skip(f"the app is not built yet ({APP})")
    return APP


@pytest.fixture
def home(scratch) -> Home:
    return Home(scratch / "home")


@pytest.fixture
def launch(app_binary, session, home, artifacts):
    """launch(home=..., args=..., env=..., wrapper=...) starts the app (a variable set to None in
    `env` is left out); all are stopped at the end."""
    started: list[App] = []

    def _launch(*, home: Home = home, args: list[str] | None = None,
                env: dict[str, str | None] | None = None,
                wrapper: list[str] | None = None) -> App:
        app = App(binary=app_binary, session=session, home=home, output_dir=artifacts,
                  args=args or [], extra_env=env or {}, name=f"app{len(started) + 1}",
                  wrapper=wrapper or [])
        started.append(app.start())
        return app

    yield _launch
    errors: dict[str, int] = {}
    for app in started:
        app.stop()
        if app.home.log_file.exists():
            shutil.copy(app.home.log_file, artifacts / f"{app.name}-desktop.log")
        for line in app.programming_errors():
            line = re.sub(r"^\([^)]*\): |\d\d:\d\d:\d\d\.\d+: ", "", line)
            errors[f"{app.name}: {line}"] = errors.get(f"{app.name}: {line}", 0) + 1
    if errors:
        pytest.fail("the app reported programming errors on standard error (see the .err "
                    "files among the artefacts):\n"
                    + "\n".join(f"{n} x {line}" for line, n in errors.items()))


SKIPPED_ALL = 77  # CTest's SKIP_RETURN_CODE for these tests


def pytest_sessionfinish(session, exitstatus):
    """Reports a run where every test was skipped (no app built yet) as skipped, not passed."""
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or exitstatus != 0:
        return
    stats = reporter.stats
    if stats.get("skipped") and not stats.get("passed") and not stats.get("failed"):
        session.exitstatus = SKIPPED_ALL

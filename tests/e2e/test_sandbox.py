"""The web-content sandbox in the real app. The app decides with the very bubblewrap that WebKit
launches (an absolute path built into WebKit), so a failing bwrap earlier on PATH changes
nothing; where that bubblewrap cannot run, web content runs unsandboxed and the log says so."""

from __future__ import annotations

import os
import shutil
from pathlib import Path

import pytest

from harness import LOG_LINE, App, messages, wait_for, wait_log, web_processes

START_TIMEOUT = 60
# Where Debian's WebKitGTK launches bubblewrap from (shell/gtk.cmake reads it from the library).
WEBKIT_BWRAP = Path("/usr/bin/bwrap")
UNSANDBOXED = "event=web_sandbox_unavailable"


def _failing_tool(path: Path) -> Path:
    path.write_text("#!/bin/sh\necho 'this bubblewrap cannot run' >&2\nexit 1\n")
    path.chmod(0o755)
    return path


def _mount_namespace(pid: int) -> str:
    return os.readlink(f"/proc/{pid}/ns/mnt")


def _wait_hub_page(hub) -> None:
    wait_for(lambda: [e for e in hub.events("loaded") if e["detail"].get("bridge")], START_TIMEOUT,
             what="the hub page with its bridge")
    wait_for(lambda: hub.answers("desktop_ready"), START_TIMEOUT, what="desktop_ready")
    assert hub.answers("desktop_ready")[0] == {"command": "desktop_ready", "answer": None}


def test_a_failing_bwrap_first_on_path_changes_nothing(launch, session, hub, home, scratch):
    if not WEBKIT_BWRAP.is_file():
        pytest.skip(f"no {WEBKIT_BWRAP}")
    bin_dir = scratch / "bin"
    bin_dir.mkdir()
    _failing_tool(bin_dir / "bwrap")
    _failing_tool(bin_dir / "xdg-dbus-proxy")
    app = launch(env={"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"})
    _wait_hub_page(hub)

    # The page runs in the sandbox: its web process lives in a mount namespace of its own.
    web = wait_for(lambda: web_processes(app.pid), what="the web process")
    assert all(_mount_namespace(pid) != _mount_namespace(app.pid) for pid in web)
    assert UNSANDBOXED not in messages(home.log_lines())
    assert "bubblewrap cannot run here" not in app.stderr()


def test_where_webkits_bubblewrap_cannot_run_the_app_starts_without_it_and_logs_it(
        app_binary, session, hub, home, scratch, artifacts):
    # A machine where that bubblewrap fails: in a mount namespace of the app's own, a failing
    # program is bound over it (needs the right to mount, as root has).
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or unshare is None or not WEBKIT_BWRAP.is_file():
        pytest.skip("binding over the system's bubblewrap needs root and unshare")
    failing = _failing_tool(scratch / "failing-bwrap")
    wrapper = scratch / "run-without-bwrap"
    wrapper.write_text(
        "#!/bin/sh\n"
        f"exec {unshare} --mount --propagation private -- /bin/sh -c "
        "'mount --bind \"$0\" \"$1\" && shift && exec \"$@\"' "
        f"'{failing}' '{WEBKIT_BWRAP}' '{app_binary.resolve()}' \"$@\"\n")
    wrapper.chmod(0o755)

    app = App(binary=wrapper, session=session, home=home, output_dir=artifacts)
    app.start()
    try:
        _wait_hub_page(hub)
        lines = wait_log(home, lambda m: UNSANDBOXED in m, 10, "the unsandboxed line")
        assert app.running(), app.stderr()[-3000:]

        # Right after the start line, once, a warning of the program's own with no path or
        # error text; and the page runs with the app, outside any sandbox.
        msgs = messages(lines)
        assert msgs.index(UNSANDBOXED) == 1 and msgs.count(UNSANDBOXED) == 1, msgs
        (line,) = [line for line in lines if UNSANDBOXED in line]
        match = LOG_LINE.fullmatch(line)
        assert match and match["level"] == "WARN" and match["target"] == "zel_hub_desktop", line
        web = wait_for(lambda: web_processes(app.pid), what="the web process")
        assert all(_mount_namespace(pid) == _mount_namespace(app.pid) for pid in web)
    finally:
        app.stop()
        if home.log_file.exists():
            shutil.copy(home.log_file, artifacts / "unsandboxed-desktop.log")
    assert not app.programming_errors(), "\n".join(app.programming_errors())

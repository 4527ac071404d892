"""Building blocks for end-to-end runs of the desktop shell.

Everything here starts real processes (Xvfb, a private D-Bus session bus, the dev hub, a fake
StatusNotifierWatcher, the app) and owns them: each `stop()` ends exactly the process it
started, by its id. Used by the headless runs beside it and by the end-to-end tests
(tests/e2e/conftest.py puts this folder on their path).
"""

from __future__ import annotations

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"  # Debian's interpreter: it has the gi and dbus bindings
APP_ID = "app.vornix.hub.desktop"
OFFLINE_BACKGROUND = (0xF7, 0xF5, 0xEF)
HUB_BACKGROUND = (0x1D, 0x4E, 0xD8)  # tools/devhub/pages/hub.css


class HarnessError(RuntimeError):
    pass


# Every wait for something that must happen may take at least this long before it fails: a
# wait costs only what the event takes, and a loaded two-core machine can take many times a quiet
# one's time to start a web engine. Tests wait for events, never for a stretch of time.
PATIENCE = float(os.environ.get("VORNIX_E2E_PATIENCE_SECONDS", "90"))


def wait_for(predicate, timeout: float = PATIENCE, interval: float = 0.1,
             what: str = "condition"):
    """Polls `predicate` until it returns a truthy value; raises HarnessError when neither
    `timeout` nor PATIENCE seconds (the longer) were enough."""
    limit = max(timeout, PATIENCE)
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out after {limit:.0f} s waiting for {what}")
        time.sleep(interval)


def act_until(action, predicate, what: str, timeout: float = PATIENCE, settle: float = 5.0):
    """Does `action` and waits up to `settle` seconds for `predicate`, again and again until it
    holds (a key press sent before the page has focus is lost); returns its value."""
    def attempt():
        action()
        return poll(predicate, settle)

    return wait_for(attempt, timeout, interval=0, what=what)


def poll(predicate, seconds: float, interval: float = 0.1):
    """Polls `predicate` for `seconds` at most; returns its first truthy value, or None. For a
    step that is tried again when it had no effect (a key press sent before the page had focus),
    never for the outcome a test asserts."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(interval)


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    """preexec_fn: the child gets SIGTERM when the process that started it ends, so a test run
    that is killed (a CTest time-out) leaves no X server, bus, hub or app behind."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def _terminate(proc: subprocess.Popen | None, grace: float = 5.0) -> int | None:
    if proc is None:
        return None
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


# --------------------------------------------------------------------------------------------
# Display and bus


class Xvfb:
    """A private X server; the display number is picked by Xvfb itself (-displayfd)."""

    def __init__(self, size: str = "1280x1024x24") -> None:
        self.size = size
        self.proc: subprocess.Popen | None = None
        self.display = ""

    def start(self) -> "Xvfb":
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.size, "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number.isdigit():
            _terminate(self.proc)
            raise HarnessError("Xvfb did not report a display number")
        self.display = f":{number}"
        return self

    def stop(self) -> None:
        _terminate(self.proc)
        self.proc = None


class Weston:
    """A Wayland compositor for the app: weston's X11 backend, one output in a window of the X
    server `display` at `scale` (weston's headless backend has no seat, and GTK then warns about
    the seat whatever the client does). `size` is the output's size in logical pixels; the X
    server's screen must hold it times the scale. `address` is the socket's absolute path, the
    value of WAYLAND_DISPLAY."""

    def __init__(self, display: str, run_dir: Path, scale: int = 1,
                 size: tuple[int, int] = (1400, 1000)) -> None:
        self.display = display
        self.run_dir = run_dir
        self.scale = scale
        self.size = size
        self.proc: subprocess.Popen | None = None

    @property
    def address(self) -> str:
        return str(self.run_dir / "wayland-vornix")

    @property
    def log(self) -> Path:
        return self.run_dir / "weston.log"

    def start(self) -> "Weston":
        self.run_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        self.run_dir.chmod(0o700)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.run_dir),
               "XDG_RUNTIME_DIR": str(self.run_dir), "DISPLAY": self.display}
        self.proc = subprocess.Popen(
            ["weston", "--backend=x11-backend.so", "--socket=wayland-vornix", "--no-config",
             f"--width={self.size[0]}", f"--height={self.size[1]}", f"--scale={self.scale}",
             "--use-pixman", "--idle-time=0", f"--log={self.log}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)
        socket = Path(self.address)
        wait_for(lambda: socket.exists() or self.proc.poll() is not None, 30,
                 what="weston's socket")
        if self.proc.poll() is not None:
            log = self.log.read_text(errors="replace") if self.log.exists() else ""
            raise HarnessError("weston did not start: " + log[-2000:])
        return self

    def stop(self) -> None:
        _terminate(self.proc)
        self.proc = None


class SessionBus:
    """A private D-Bus session bus (dbus-daemon in the foreground, ended by its id). A session
    bus lets in only its own user: `user` (a name; started by root) runs it as that user.

    The services it starts on demand get a runtime folder of the bus's own. Without one the
    accessibility bus launcher puts its socket in a folder every session shares, under a name
    taken from the display, and a session that ends removes the socket of one that has just
    started: the new session's accessibility bus then takes no more connections."""

    def __init__(self, user: str | None = None) -> None:
        self.user = user
        self.proc: subprocess.Popen | None = None
        self.address = ""
        self.runtime_dir: Path | None = None

    def start(self) -> "SessionBus":
        as_user = {"user": self.user, "group": self.user, "extra_groups": []} if self.user else {}
        self.runtime_dir = Path(tempfile.mkdtemp(prefix="vxbus-"))
        if self.user:
            shutil.chown(self.runtime_dir, self.user, self.user)
        env = dict(os.environ, XDG_RUNTIME_DIR=str(self.runtime_dir))
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env,
            preexec_fn=_die_with_parent, **as_user)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            self.stop()
            raise HarnessError("dbus-daemon did not report an address")
        return self

    def stop(self) -> None:
        _terminate(self.proc)
        self.proc = None
        if self.runtime_dir is not None:
            shutil.rmtree(self.runtime_dir, ignore_errors=True)
            self.runtime_dir = None


def screenshot(display: str, path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["import", "-display", display, "-window", "root", str(path)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    return path


def _crop(region: tuple[int, int, int, int] | None) -> list[str]:
    if region is None:
        return []
    x, y, w, h = region
    w, h = w + min(x, 0), h + min(y, 0)  # a window partly above or left of the screen
    return ["-crop", f"{max(w, 1)}x{max(h, 1)}+{max(x, 0)}+{max(y, 0)}", "+repage"]


def colour_shares(png: Path, colours: list[tuple[int, int, int]],
                  region: tuple[int, int, int, int] | None = None) -> list[float]:
    """Share of the pixels (of the image, or of region x, y, w, h) exactly in each colour.

    Measured on every fourth pixel in each direction: the colours asked about are page
    backgrounds, large solid areas, and sampling keeps a poll of the screen cheap."""
    result = subprocess.run(
        ["convert", str(png), *_crop(region), "-alpha", "off", "-sample", "25%",
         "-format", "%c", "histogram:info:-"],
        check=True, capture_output=True, text=True, timeout=30)
    counts: dict[tuple[int, int, int], int] = {}
    for line in result.stdout.splitlines():
        match = re.match(r"\s*(\d+):\s*\((\d+),(\d+),(\d+)", line)
        if match:
            counts[tuple(map(int, match.groups()[1:]))] = int(match[1])
    total = max(1, sum(counts.values()))
    return [counts.get(colour, 0) / total for colour in colours]


def colour_share(png: Path, rgb: tuple[int, int, int],
                 region: tuple[int, int, int, int] | None = None) -> float:
    return colour_shares(png, [rgb], region)[0]


def differing_share(a: Path, b: Path, region: tuple[int, int, int, int] | None = None) -> float:
    """Share of the pixels that differ between two screenshots of the same size."""
    crops = []
    for png in (a, b):
        out = png.with_name(png.stem + "-crop.png")
        subprocess.run(["convert", str(png), *_crop(region), str(out)], check=True, timeout=30)
        crops.append(out)
    result = subprocess.run(["compare", "-metric", "AE", *map(str, crops), "null:"],
                            capture_output=True, text=True, timeout=30)
    for out in crops:
        out.unlink()
    differing = float(result.stderr.split()[0])
    size = subprocess.run(["identify", "-format", "%w %h", str(a)], check=True,
                          capture_output=True, text=True, timeout=30).stdout.split()
    if region is not None:
        x, y, w, h = region
        size = [w + min(x, 0), h + min(y, 0)]
    return differing / max(1, int(size[0]) * int(size[1]))


# --------------------------------------------------------------------------------------------
# Dev hub


class DevHub:
    def __init__(self, run_dir: Path, mode: str = "normal", slow_seconds: float | None = None):
        self.run_dir = run_dir
        self.mode = mode
        self.slow_seconds = slow_seconds
        self.proc: subprocess.Popen | None = None
        self.info: dict = {}

    def start(self) -> "DevHub":
        self.run_dir.mkdir(parents=True, exist_ok=True)
        cmd = [PYTHON, str(REPO / "tools/devhub/devhub.py"), "--run-dir", str(self.run_dir),
               "--state", str(self.run_dir / "devhub.json"), "--mode", self.mode]
        if self.slow_seconds is not None:
            cmd += ["--slow-seconds", str(self.slow_seconds)]
        with open(self.run_dir / "devhub.err", "w") as err:
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, text=True,
                                         preexec_fn=_die_with_parent)
        line = self.proc.stdout.readline()
        if not line:
            _terminate(self.proc)
            raise HarnessError("dev hub did not start: "
                               + (self.run_dir / "devhub.err").read_text()[-2000:])
        self.info = json.loads(line)
        return self

    @property
    def proxy(self) -> str:
        return self.info["proxy"]

    @property
    def ca(self) -> str:
        return self.info["ca"]

    def _control(self, path: str, body: str | None = None) -> dict:
        data = body.encode() if body is not None else None
        with urllib.request.urlopen(self.info["control"] + path, data=data, timeout=10) as r:
            return json.loads(r.read() or b"{}")

    def set_mode(self, mode: str) -> None:
        self._control("/mode", mode)

    def navigate_next_page_to(self, url: str) -> None:
        """The next entry page navigates to `url` once loaded, as a click on a link would."""
        self._control("/go", url)

    def set_cookie(self, set_cookie: str) -> None:
        """The next entry page's response sets this cookie (a Set-Cookie header value)."""
        self._control("/cookie", set_cookie)

    def state(self) -> dict:
        return self._control("/state")

    def events(self, name: str | None = None) -> list[dict]:
        events = self.state()["events"]
        return [e for e in events if name is None or e.get("event") == name]

    def answers(self, command: str) -> list[dict]:
        """What the hub pages reported of their calls of `command`, in order: each the call's
        detail, with "answer" when it resolved or "error" when it was rejected."""
        return [e["detail"] for e in self.events()
                if e.get("event") in ("invoke_resolved", "invoke_rejected")
                and e["detail"].get("command") == command]

    def requests(self, path: str | None = None) -> list[dict]:
        return [r for r in self.state()["requests"] if path is None or r["path"] == path]

    def stop(self) -> int | None:
        code = _terminate(self.proc)
        self.proc = None
        return code


# --------------------------------------------------------------------------------------------
# The app


LOCALES = ("en_US.UTF-8", "ko_KR.UTF-8")


def locale_dir() -> Path | None:
    """A LOCPATH folder with the locales the tests use, compiled once per user.

    The machines generate no system locales besides C.UTF-8; without a compiled locale the C
    library (and GTK with it) falls back to "C" whatever LANG says.
    """
    target = Path.home() / ".cache" / "vornix-e2e-locales"
    if all((target / name / "LC_CTYPE").exists() for name in LOCALES):
        return target
    target.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="compiling-", dir=target))
    try:
        for name in LOCALES:
            if (target / name / "LC_CTYPE").exists():
                continue
            subprocess.run(["localedef", "-i", name.split(".")[0], "-f", "UTF-8",
                            str(work / name)], check=True, capture_output=True, timeout=60)
            try:
                os.replace(work / name, target / name)
            except OSError:
                pass  # a parallel run got there first
    except (OSError, subprocess.SubprocessError):
        return None
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return target if all((target / n / "LC_CTYPE").exists() for n in LOCALES) else None


@dataclass
class Home:
    """A private home with the XDG folders the app uses (runtime folder 0700)."""

    root: Path
    lang: str = "en_US.UTF-8"

    def __post_init__(self) -> None:
        for sub in ("home", "state", "config", "data", "cache"):
            (self.root / sub).mkdir(parents=True, exist_ok=True)
        runtime = self.root / "runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        runtime.chmod(0o700)

    @property
    def log_file(self) -> Path:
        return self.root / "state" / APP_ID / "logs" / "desktop.log"

    def env(self) -> dict[str, str]:
        return {
            "HOME": str(self.root / "home"),
            "XDG_STATE_HOME": str(self.root / "state"),
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "XDG_DATA_HOME": str(self.root / "data"),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "XDG_RUNTIME_DIR": str(self.root / "runtime"),
            "LANG": self.lang,
        }

    def log_lines(self) -> list[str]:
        try:
            return self.log_file.read_text(encoding="utf-8").splitlines()
        except FileNotFoundError:
            return []

    def install_fake_browser(self) -> None:
        """Makes fake_browser.py this home's default handler of http and https links, and of
        folders (what the file manager would open)."""
        script = Path(__file__).with_name("fake_browser.py")
        applications = self.root / "data" / "applications"
        applications.mkdir(parents=True, exist_ok=True)
        (applications / "vornix-fake-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Fake browser\n"
            f"Exec={PYTHON} {script} %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;inode/directory;\n")
        (self.root / "config" / "mimeapps.list").write_text(
            "[Default Applications]\n"
            "x-scheme-handler/http=vornix-fake-browser.desktop\n"
            "x-scheme-handler/https=vornix-fake-browser.desktop\n"
            "text/html=vornix-fake-browser.desktop\n"
            "inode/directory=vornix-fake-browser.desktop\n")

    def browser_urls(self) -> list[str]:
        """URLs handed to the fake browser, in order."""
        try:
            lines = (self.root / "home" / "fake-browser.jsonl").read_text().splitlines()
        except FileNotFoundError:
            return []
        return [arg for line in lines for arg in json.loads(line)["args"]]


@dataclass
class Session:
    """Display, bus and dev hub that app launches share.

    The app is an X11 client of `display`, or, with `wayland` (a compositor's socket), a
    Wayland client by the toolkit's own choice, as in a Wayland session, where DISPLAY names
    Xwayland beside it. The accessibility bridge is off (NO_AT_BRIDGE) unless `accessibility`:
    only tests that read the accessible tree, and the Wayland job, need the accessibility bus
    and the processes it brings."""

    display: str
    bus_address: str
    hub: DevHub | None
    wayland: str | None = None
    accessibility: bool = False

    def env(self, home: Home, extra: dict[str, str | None] | None = None) -> dict[str, str]:
        """The environment of a launch in `home`; a variable that `extra` sets to None is
        left out."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND_", "VORNIX_", "LC_"))
               and k not in ("LANGUAGE", "LOCPATH")}
        env.update(home.env())
        locales = locale_dir()
        if locales is not None:
            env["LOCPATH"] = str(locales)
        env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            # ASan's leak checker reports GLib's process-lifetime allocations at exit.
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        env.pop("GDK_BACKEND", None)
        env.pop("NO_AT_BRIDGE", None)
        if self.wayland:
            # As on a desktop, the socket is named relative to the user's runtime folder: WebKit
            # binds it into the web process's sandbox by that name.
            socket = Path(self.wayland)
            link = home.root / "runtime" / socket.name
            if not link.is_symlink():
                link.symlink_to(socket)
            env["WAYLAND_DISPLAY"] = socket.name
        else:
            env["GDK_BACKEND"] = "x11"
        if not self.accessibility:
            env["NO_AT_BRIDGE"] = "1"
        if self.hub is not None:
            env["VORNIX_TEST_PROXY"] = self.hub.proxy
            env["VORNIX_TEST_CA"] = self.hub.ca
        for name, value in (extra or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env


def run_probe(script: Path, job, home: Home, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs a page probe (a small GTK program that reads a JSON job on standard input and
    prints what it saw) under an X server and session bus of its own, with `home`'s folders.
    Both are stopped before it returns; the result carries the probe's output as text."""
    display, bus = Xvfb().start(), SessionBus().start()
    try:
        env = {**home.env(), "PATH": "/usr/bin:/bin", "DISPLAY": display.display,
               "DBUS_SESSION_BUS_ADDRESS": bus.address, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"}
        return subprocess.run([PYTHON, str(script)], input=json.dumps(job), env=env,
                              capture_output=True, text=True, timeout=timeout)
    finally:
        bus.stop()
        display.stop()


@dataclass
class App:
    binary: Path
    session: Session
    home: Home
    output_dir: Path
    args: list[str] = field(default_factory=list)
    extra_env: dict[str, str | None] = field(default_factory=dict)
    proc: subprocess.Popen | None = None
    name: str = "app"
    # A command that runs the rest and then execs it (another user, another mount namespace):
    # the process started is still the app itself.
    wrapper: list[str] = field(default_factory=list)

    def start(self) -> "App":
        self.output_dir.mkdir(parents=True, exist_ok=True)
        with open(self.output_dir / f"{self.name}.out", "w") as out, \
                open(self.output_dir / f"{self.name}.err", "w") as err:
            self.proc = subprocess.Popen(
                [*self.wrapper, str(self.binary.resolve()), *self.args],
                env=self.session.env(self.home, self.extra_env), cwd=self.home.root,
                stdout=out, stderr=err, preexec_fn=_die_with_parent)
        return self

    @property
    def pid(self) -> int:
        return self.proc.pid

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout: float = PATIENCE) -> int:
        """The exit status, once the app has ended (within `timeout` or PATIENCE seconds)."""
        return self.proc.wait(max(timeout, PATIENCE))

    def stderr(self) -> str:
        try:
            return (self.output_dir / f"{self.name}.err").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def programming_errors(self) -> list[str]:
        """Lines of standard error that report a programming error of the app's own process: a
        sanitizer finding, or a GLib/GTK CRITICAL (a failed precondition, often a dead object
        being used). WebKit's helper processes write to the same stream; their messages (such
        as the sandboxed web process losing its accessibility bus) are theirs, not the app's."""
        markers = ("-CRITICAL **", "runtime error:", "ERROR: AddressSanitizer",
                   "ERROR: LeakSanitizer")
        helper = re.compile(r"(\*\* )?\((WebKit\w*Process|process):\d+\)")
        return [line for line in self.stderr().splitlines()
                if any(m in line for m in markers) and not helper.match(line)]

    def stop(self) -> int | None:
        return _terminate(self.proc)


# --------------------------------------------------------------------------------------------
# Tray, through the fake StatusNotifierWatcher


class FakeWatcher:
    def __init__(self, session_env: dict[str, str]) -> None:
        self.env = session_env
        self.proc: subprocess.Popen | None = None

    def start(self) -> "FakeWatcher":
        self.proc = subprocess.Popen([PYTHON, str(Path(__file__).with_name("fake_watcher.py"))],
                                     env=self.env, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=_die_with_parent)
        if self.proc.stdout.readline().strip() != "ready":
            _terminate(self.proc)
            raise HarnessError("fake StatusNotifierWatcher did not start")
        return self

    def stop(self) -> None:
        _terminate(self.proc)
        self.proc = None


class Tray:
    """Reads StatusNotifierItems and drives their com.canonical.dbusmenu menus."""

    def __init__(self, bus_address: str) -> None:
        import gi

        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib

        self._Gio, self._GLib = Gio, GLib
        from dbus_service import connect

        self.connection = connect(bus_address)

    def _call(self, name, path, interface, method, args=None, reply=None):
        GLib = self._GLib
        result = self.connection.call_sync(
            name, path, interface, method, args,
            GLib.VariantType(reply) if reply else None, self._Gio.DBusCallFlags.NONE, 5000, None)
        return result.unpack() if result is not None else None

    def items(self) -> list[tuple[str, str]]:
        """Registered items as (bus name, object path)."""
        (value,) = self._call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                              "org.freedesktop.DBus.Properties", "Get",
                              self._GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher",
                                                          "RegisteredStatusNotifierItems")),
                              "(v)")
        result = []
        for item in value:
            name, _, path = item.partition("/")
            result.append((name, "/" + path))
        return result

    def wait_item(self, timeout: float = 30) -> tuple[str, str]:
        return wait_for(lambda: (self.items() or [None])[0], timeout, what="a tray item")

    def properties(self, item: tuple[str, str]) -> dict:
        (props,) = self._call(item[0], item[1], "org.freedesktop.DBus.Properties", "GetAll",
                              self._GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)),
                              "(a{sv})")
        return props

    def menu(self, item: tuple[str, str]) -> list[tuple[int, dict]]:
        """The menu's top-level entries as (id, properties), in order."""
        menu_path = self.properties(item)["Menu"]
        _revision, layout = self._call(item[0], menu_path, "com.canonical.dbusmenu", "GetLayout",
                                       self._GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return [(child[0], child[1]) for child in layout[2]]

    def click(self, item: tuple[str, str], label: str, ends_app: bool = False) -> None:
        """Clicks a menu entry. With ends_app the app may leave the bus before the menu's reply
        goes out (a Quit entry); the caller checks how it ended."""
        menu_path = self.properties(item)["Menu"]
        ids = [i for i, props in self.menu(item) if props.get("label") == label]
        if not ids:
            raise HarnessError(f"no menu item labelled {label!r}")
        GLib = self._GLib
        try:
            self._call(item[0], menu_path, "com.canonical.dbusmenu", "Event",
                       GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)))
        except GLib.Error as error:
            if not (ends_app and "NoReply" in str(error)):
                raise

    def close(self) -> None:
        self.connection.close_sync(None)


# --------------------------------------------------------------------------------------------
# The log file

LOG_LINE = re.compile(
    r"\[(?P<date>\d{4}-\d{2}-\d{2})\]\[(?P<time>\d{2}:\d{2}:\d{2})\]"
    r"\[(?P<target>zel_hub_desktop[^\]]*)\]\[(?P<level>ERROR|WARN|INFO)\] "
    r"(?P<message>event=[a-z][a-z0-9_]*(?: [a-z][a-z0-9_]*=[^ ]*)?)")


def messages(lines: list[str]) -> list[str]:
    """The message of each line that has the log's line format (others are left out)."""
    return [m["message"] for m in map(LOG_LINE.fullmatch, lines) if m]


def wait_log(home: Home, predicate, timeout: float, what: str) -> list[str]:
    """Waits until predicate(messages of the log) holds; returns the raw lines."""
    def check():
        lines = home.log_lines()
        return lines if predicate(messages(lines)) else None
    return wait_for(check, timeout, interval=0.2, what=what)


def web_processes(app_pid: int) -> set[int]:
    """The engine's web content processes of the app, however deep below it (the sandbox puts
    its own processes between them). An engine may keep a spare one beside the page's."""
    parents: dict[int, int] = {}
    names: dict[int, str] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        pid = int(entry.name)
        names[pid] = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[pid] = int(stat[stat.rindex(")") + 2:].split()[1])

    def descends(pid: int) -> bool:
        seen = set()
        while pid in parents and pid not in seen:
            seen.add(pid)
            pid = parents[pid]
            if pid == app_pid:
                return True
        return False

    # The kernel keeps 15 bytes of the name: "WebKitWebProces".
    return {pid for pid, name in names.items()
            if name.startswith("WebKitWebProces") and descends(pid)}


# --------------------------------------------------------------------------------------------
# A headless run (headless_run.py, headless_sign_in.py)


def run_headless(out: Path, body) -> int:
    """The frame of a headless run: starts Xvfb, a private session bus and the dev hub (its folder
    under `out`), then returns body(session, keep), where keep(thing) takes a further started
    process (an App, a FakeWatcher) into the run's care and returns it. Everything started ends,
    last first. A HarnessError or OSError prints the failure with the tail of each app's
    standard error, and the run's status is 1."""
    out.mkdir(parents=True, exist_ok=True)
    started = []

    def keep(thing):
        started.append(thing)
        return thing

    try:
        display = keep(Xvfb().start())
        bus = keep(SessionBus().start())
        hub = keep(DevHub(out / "devhub").start())
        return body(Session(display=display.display, bus_address=bus.address, hub=hub), keep)
    except (HarnessError, OSError) as error:
        print(f"run: failed: {error}", file=sys.stderr)
        for app in (s for s in started if isinstance(s, App)):
            print(f"run: {app.name} standard error (tail):\n{app.stderr()[-2000:]}",
                  file=sys.stderr)
        return 1
    finally:
        for thing in reversed(started):
            thing.stop()

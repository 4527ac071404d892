"""A local user and a private system bus with polkitd, for running the installed app as a person
does: pkexec asks polkitd on the system bus whether that user may run the update helper as root.

pkexec is set-user-ID, so it ignores DBUS_SYSTEM_BUS_ADDRESS and always talks to the bus at
/run/dbus/system_bus_socket. The private bus therefore lives in a mount namespace of its own,
where /run/dbus is an empty tmpfs and polkitd's rules folder /etc/polkit-1/rules.d is a private
folder; everything that must see them (the bus, polkitd, the app and the pkexec it starts) runs
in that namespace. The machine's own system bus and rules are never touched, and nothing of the
namespace outlives its processes. Every process here is ended by its id.
"""

from __future__ import annotations

import os
import pwd
import shutil
import signal
import subprocess
from pathlib import Path

from harness import HarnessError, _die_with_parent, wait_for

POLKITD = Path("/usr/lib/polkit-1/polkitd")
RULES_FOLDER = "/etc/polkit-1/rules.d"
START_TIMEOUT = 60


def can_make_mount_namespace() -> str | None:
    """None when this process can make a mount namespace; else why not."""
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          capture_output=True, text=True, timeout=60)
    return None if done.returncode == 0 else (done.stderr.strip() or "unshare failed")


def _stop(proc: subprocess.Popen | None) -> None:
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class LocalUser:
    """A new local user (no password, no login shell) with a group of its own, removed by
    stop()."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.uid = self.gid = -1

    def start(self) -> "LocalUser":
        try:
            pwd.getpwnam(self.name)
            raise HarnessError(f"a user {self.name} exists already")
        except KeyError:
            pass
        subprocess.run(["useradd", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", "--user-group", self.name],
                       check=True, capture_output=True, timeout=60)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        return self

    def give(self, path: Path) -> None:
        """Makes `path` and everything in it this user's."""
        for folder, dirs, files in os.walk(path):
            for name in [folder, *(os.path.join(folder, n) for n in dirs + files)]:
                os.lchown(name, self.uid, self.gid)

    def running_processes(self) -> list[int]:
        pids = []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    if entry.stat().st_uid == self.uid:
                        pids.append(int(entry.name))
                except FileNotFoundError:
                    pass
        return pids

    def stop(self) -> None:
        """Removes the user; its processes must have ended (the caller stops what it started)."""
        if self.uid < 0:
            return
        # The processes the app started end with it; give them the time to go.
        try:
            wait_for(lambda: not self.running_processes(), START_TIMEOUT,
                     what=f"the processes of {self.name} to end")
        finally:
            subprocess.run(["userdel", self.name], check=True, capture_output=True, timeout=60)
            self.uid = -1


class PrivateSystem:
    """A mount namespace holding a private system bus and polkitd, with `rules` (file name to
    JavaScript text) as polkitd's only local rules."""

    def __init__(self, folder: Path, rules: dict[str, str]) -> None:
        self.folder = folder
        self.rules = rules
        self.holder: subprocess.Popen | None = None
        self.bus: subprocess.Popen | None = None
        self.polkitd: subprocess.Popen | None = None

    def enter(self, *command: str) -> list[str]:
        """`command` run inside the namespace."""
        return ["nsenter", "--target", str(self.holder.pid), "--mount", "--", *command]

    def start(self) -> "PrivateSystem":
        rules = self.folder / "rules.d"
        rules.mkdir(parents=True)
        for name, text in self.rules.items():
            (rules / name).write_text(text)
            (rules / name).chmod(0o644)
        # As the real folder: polkitd's own, nobody else's.
        shutil.chown(rules, user="polkitd")
        rules.chmod(0o700)
        # The namespace lives as long as this holder; everything else joins it.
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--", "sh", "-ec",
             'mount -t tmpfs -o mode=0755 vornix-system-bus /run/dbus\n'
             f'mount --bind "$1" {RULES_FOLDER}\n'
             'echo ready\n'
             'exec sleep infinity\n', "holder", str(rules)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=_die_with_parent)
        if self.holder.stdout.readline().strip() != "ready":
            _stop(self.holder)
            raise HarnessError("the mount namespace could not be made: "
                               + self.holder.stderr.read()[-2000:])
        # The standard system bus, as the machine would run it, but on the namespace's socket.
        with open(self.folder / "system-bus.err", "w") as err:
            self.bus = subprocess.Popen(
                self.enter("dbus-daemon", "--system", "--nofork", "--nopidfile",
                           "--print-address=1"),
                stdout=subprocess.PIPE, stderr=err, text=True, preexec_fn=_die_with_parent)
        if not self.bus.stdout.readline().startswith("unix:path=/run/dbus/system_bus_socket"):
            self.stop()
            raise HarnessError("the private system bus did not start: "
                               + (self.folder / "system-bus.err").read_text()[-2000:])
        with open(self.folder / "polkitd.log", "w") as log:
            self.polkitd = subprocess.Popen(self.enter(str(POLKITD), "--no-debug"),
                                            stdout=log, stderr=subprocess.STDOUT,
                                            preexec_fn=_die_with_parent)
        try:
            wait_for(self._polkit_on_bus, START_TIMEOUT, interval=0.2,
                     what="polkitd to take its name on the private system bus")
        except HarnessError:
            self.stop()
            raise
        return self

    def _polkit_on_bus(self) -> bool:
        if self.polkitd.poll() is not None:
            raise HarnessError("polkitd ended: " + self.log()[-2000:])
        done = subprocess.run(
            self.enter("dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                       "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                       "string:org.freedesktop.PolicyKit1"),
            capture_output=True, text=True, timeout=60)
        return "boolean true" in done.stdout

    def log(self) -> str:
        try:
            return (self.folder / "polkitd.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self) -> None:
        for proc in (self.polkitd, self.bus, self.holder):
            _stop(proc)
        self.polkitd = self.bus = self.holder = None


def as_user(user: LocalUser) -> list[str]:
    """The wrapper that runs a command as `user` with only its own group; it dies with the
    process that started it, as the harness's processes do."""
    return ["setpriv", f"--reuid={user.uid}", f"--regid={user.gid}", "--clear-groups",
            "--pdeathsig", "TERM", "--"]


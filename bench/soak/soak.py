#!/usr/bin/python3
"""Soak benchmark: one real app window on the dev hub for a long day, compressed.

The app starts on the dev hub's entry page; the run is ten equal slices of: hub page loads
(navigations and reloads, made by the dev hub's /soak page itself), IPC calls from those pages,
notifications sent and cleared on a fake notification server, deep links (each a second launch
of the app that hands its link to the first), and offline/retry cycles (a deep link to a hub page
that cannot be reached, the offline page, its retry button). After each slice it reads the app
process's RSS and PSS, the web process's PSS, the whole tree's PSS, the size of its log folder,
and the app's open descriptors and threads (the fewest seen over two seconds, so a pool thread
that comes and goes is not counted and one that stays is; at the end, up to 20 s more for counts
above the first reading's, longer than GLib keeps an idle pool thread).

Targets (full plan): the app's RSS and the tree's PSS at the end within 10 % of the first
reading, no descriptor or thread growth, the log never over 1,000,000 bytes. Timing is printed,
never judged.

    bench/soak/soak.py --app build/bench/bin/zel-hub-desktop [--scale 1.0] [--out series.json]

--scale shrinks every count (0.1 is a tenth of the day). tests/e2e/test_soak.py runs a short plan
and fails on descriptor or thread growth.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.parse
from dataclasses import asdict, dataclass, replace
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "devhub"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))  # the fake notification server

import xwin  # noqa: E402
from harness import (  # noqa: E402
    OFFLINE_BACKGROUND, App, DevHub, Home, Session, SessionBus, Xvfb, colour_share, screenshot,
    wait_for)

SLICES = 10


@dataclass
class Plan:
    loads: int = 2000
    calls: int = 100_000
    notifications: int = 1000
    links: int = 500
    offline: int = 50

    def scaled(self, scale: float) -> "Plan":
        return Plan(*(max(SLICES, round(v * scale)) for v in asdict(self).values()))


@dataclass
class Reading:
    done: int  # per cent of the plan
    seconds: float
    app_rss_kib: int
    app_pss_kib: int
    web_pss_kib: int
    web_uss_kib: int  # private pages: unlike PSS, not moved by other programs sharing libraries
    tree_pss_kib: int
    fds: int
    threads: int
    log_bytes: int


def _children() -> dict[int, list[int]]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(entry))
    return children


def _tree(pid: int) -> list[int]:
    children, found, todo = _children(), [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def _field(path: str, name: str) -> int:
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _comm(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def _descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def _threads(pid: int) -> int:
    return _field(f"/proc/{pid}/status", "Threads")


def _quiet_count(count, seconds: float) -> int:
    """The smallest of `count()` sampled over `seconds`: a pool thread or a descriptor that comes
    and goes is not counted, one that stays is."""
    deadline, low = time.monotonic() + seconds, count()
    while time.monotonic() < deadline:
        time.sleep(0.2)
        low = min(low, count())
    return low


def _settled_count(count, ceiling: int, seconds: float) -> int:
    """`count()` once it is at most `ceiling`, sampled for up to `seconds`; else the smallest
    seen. GLib stops an idle pool thread after 15 s, so a wait longer than that tells a thread
    that stays from one that a pool still held when the slice ended."""
    deadline, low = time.monotonic() + seconds, count()
    while low > ceiling and time.monotonic() < deadline:
        time.sleep(0.2)
        low = min(low, count())
    return low


def read(app: App, home: Home, done: int, started: float, settle: float) -> Reading:
    pid = app.pid
    fds = _quiet_count(lambda: _descriptors(pid), settle)
    threads = _quiet_count(lambda: _threads(pid), settle)
    tree = _tree(pid)
    pss = {p: _field(f"/proc/{p}/smaps_rollup", "Pss") for p in tree}
    web = [p for p in tree if _comm(p).startswith("WebKitWebProces")]
    web_uss = sum(_field(f"/proc/{p}/smaps_rollup", "Private_Clean")
                  + _field(f"/proc/{p}/smaps_rollup", "Private_Dirty") for p in web)
    logs = home.log_file.parent
    log_bytes = sum(f.stat().st_size for f in logs.iterdir() if f.is_file()) if logs.exists() else 0
    return Reading(
        done=done, seconds=round(time.monotonic() - started, 1),
        app_rss_kib=_field(f"/proc/{pid}/status", "VmRSS"), app_pss_kib=pss.get(pid, 0),
        web_pss_kib=sum(pss.get(p, 0) for p in web), web_uss_kib=web_uss,
        tree_pss_kib=sum(pss.values()), fds=fds, threads=threads, log_bytes=log_bytes)


class Soak:
    def __init__(self, binary: Path, session: Session, hub: DevHub, work: Path) -> None:
        self.binary, self.session, self.hub, self.work = binary, session, hub, work
        self.home = Home(work / "home")
        self.app: App | None = None
        self.launches = 0
        self.failures: list[str] = []

    def _clear(self) -> None:
        self.hub._control("/clear", "")

    def start(self) -> None:
        self.app = App(binary=self.binary, session=self.session, home=self.home,
                       output_dir=self.work / "output", name="app").start()
        wait_for(lambda: self.hub.events("loaded"), 120, what="the hub's entry page")

    def _link(self, path: str) -> None:
        """A second launch with a deep link to `path` on the hub; it hands the link over and
        ends."""
        self.launches += 1
        link = "hub://open?" + urllib.parse.urlencode({"path": path})
        second = App(binary=self.binary, session=self.session, home=self.home,
                     output_dir=self.work / "output", name=f"link-{self.launches}",
                     args=[link]).start()
        try:
            second.wait(60)
        finally:
            second.stop()

    def _soak_page(self, calls: int, notifications: int, left: int) -> None:
        self._clear()
        self._link(f"/soak/chat?thread=c{calls}n{notifications}l{left}")
        wait_for(lambda: self.hub.events("soak_done"), 60 + 2 * left, interval=0.2,
                 what=f"{left + 1} soak page loads")
        for step in self.hub.events("soak_step"):
            detail = step.get("detail") or {}
            if not detail.get("bridge") or not detail.get("ready") or detail.get("failedCalls") \
                    or detail.get("failedNotes"):
                self.failures.append(f"soak page load: {detail}")

    def _offline_cycle(self) -> None:
        self._clear()
        before = len(self.hub.requests("/desktop"))
        self._link("/soak/chat?thread=offline")
        window = xwin.main_window(self.session.display, self.app.pid)
        shot = self.work / "offline.png"

        def offline_shown():
            screenshot(self.session.display, shot)
            return colour_share(shot, OFFLINE_BACKGROUND,
                                (window.x, window.y, window.width, window.height)) >= 0.5
        wait_for(offline_shown, 60, interval=0.2, what="the offline page")

        def retried():
            if len(self.hub.requests("/desktop")) > before:
                return True
            xwin.press_keys(self.session.display, window, ["Tab", "Return"])
            return False
        wait_for(retried, 60, interval=1.0, what="the offline page's retry")
        wait_for(lambda: self.hub.events("loaded"), 60, what="the entry page after the retry")

    def slice(self, plan: Plan) -> None:
        share = lambda total: total // SLICES  # noqa: E731
        links, chain = share(plan.links), share(plan.loads) - share(plan.links)
        per_load = share(plan.calls) // max(1, chain + links)
        self._soak_page(per_load, share(plan.notifications), max(0, chain - 1))
        for _ in range(links - 1):
            self._soak_page(per_load, 0, 0)
        for _ in range(share(plan.offline)):
            self._offline_cycle()

    def stop(self) -> None:
        if self.app is not None:
            self.app.stop()


@dataclass
class Result:
    readings: list[Reading]
    failures: list[str]  # what the pages reported as failed
    programming_errors: list[str]  # the app's own, from its standard error


def settled(app: App, first: Reading, last: Reading, seconds: float = 20.0) -> Reading:
    """The last reading, with descriptors and threads above the first reading's read again once
    they have had up to `seconds` to fall back: the growth that the verdict judges is what
    stays."""
    pid = app.pid
    fds = min(last.fds, _settled_count(lambda: _descriptors(pid), first.fds, seconds))
    threads = min(last.threads, _settled_count(lambda: _threads(pid), first.threads, seconds))
    return replace(last, fds=fds, threads=threads)


def soak(binary: Path, session: Session, hub: DevHub, work: Path, plan: Plan,
         settle: float = 2.0, echo=lambda line: None) -> Result:
    """Runs `plan` against `binary` on a session whose bus has a notification server."""
    runner = Soak(binary, session, hub, work)
    readings: list[Reading] = []
    try:
        runner.start()
        started = time.monotonic()
        for index in range(1, SLICES + 1):
            runner.slice(plan)
            if not runner.app.running():
                raise RuntimeError("the app ended during the soak:\n" + runner.app.stderr()[-3000:])
            readings.append(read(runner.app, runner.home, index * 100 // SLICES, started, settle))
            if index == SLICES:
                readings[-1] = settled(runner.app, readings[0], readings[-1])
            echo(format_reading(readings[-1]))
    finally:
        runner.stop()
    return Result(readings, runner.failures, runner.app.programming_errors() if runner.app else [])


def run(binary: Path, plan: Plan, echo=print) -> Result:
    """`soak` under its own Xvfb, session bus, dev hub and fake notification server."""
    from test_notifications import FakeServer  # the end-to-end tests' fake notification server

    work = Path(tempfile.mkdtemp(prefix="vornix-soak-", dir="/tmp"))
    display, bus, hub, server = Xvfb().start(), SessionBus().start(), None, None
    try:
        hub = DevHub(work / "devhub").start()
        server = FakeServer(bus.address, markup=True)
        session = Session(display=display.display, bus_address=bus.address, hub=hub)
        return soak(binary, session, hub, work, plan, echo=echo)
    finally:
        if server is not None:
            server.stop()
        if hub is not None:
            hub.stop()
        bus.stop()
        display.stop()
        shutil.rmtree(work, ignore_errors=True)


def format_reading(r: Reading) -> str:
    mib = lambda kib: f"{kib / 1024:7.1f}"  # noqa: E731
    return (f"{r.done:3} % {r.seconds:7.1f} s  app RSS {mib(r.app_rss_kib)} PSS {mib(r.app_pss_kib)}"
            f"  web PSS {mib(r.web_pss_kib)} USS {mib(r.web_uss_kib)}  tree PSS {mib(r.tree_pss_kib)} MiB"
            f"  fds {r.fds:3}  threads {r.threads:3}  log {r.log_bytes:8} B")


def verdict(readings: list[Reading]) -> dict[str, bool]:
    first, last = readings[0], readings[-1]
    return {
        "app RSS within 10 % of the first reading": last.app_rss_kib <= 1.1 * first.app_rss_kib,
        "tree PSS within 10 % of the first reading": last.tree_pss_kib <= 1.1 * first.tree_pss_kib,
        "no descriptor growth": last.fds <= first.fds,
        "no thread growth": last.threads <= first.threads,
        "log never over 1,000,000 bytes": all(r.log_bytes <= 1_000_000 for r in readings),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", type=Path, required=True, help="zel-hub-desktop")
    parser.add_argument("--scale", type=float, default=1.0, help="share of the full plan")
    parser.add_argument("--out", type=Path, help="JSON file for the plan and the series")
    args = parser.parse_args()
    plan = Plan().scaled(args.scale) if args.scale != 1.0 else Plan()
    print(f"plan: {asdict(plan)}; load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()),
          flush=True)
    result = run(args.app, plan, echo=lambda line: print(line, flush=True))
    print("load average " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    for failure in result.failures:
        print(f"page reported: {failure}")
    for line in result.programming_errors:
        print(f"app reported: {line}")
    results = verdict(result.readings)
    for name, met in results.items():
        print(f"{name}: {'met' if met else 'NOT met'}")
    if args.out:
        args.out.write_text(json.dumps({"plan": asdict(plan), "failures": result.failures,
                                        "series": [asdict(r) for r in result.readings]},
                                       indent=2) + "\n")
    return 0 if not result.failures and not result.programming_errors else 1


if __name__ == "__main__":
    sys.exit(main())

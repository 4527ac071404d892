#!/usr/bin/python3
"""Start-up benchmark: the app against a bare GTK + WebKitGTK window.

Both programs load the dev hub's desktop page through the same loopback proxy, under one Xvfb
and a private session bus, each run with fresh home folders. Runs alternate (app, bare, app,
...). Per run:
  * start time: from just before the process is spawned to the moment the dev hub receives the
    page's "loaded" report (the page's load event, sent from the page itself);
  * memory: proportional set size (PSS) of the process and all its descendants (the web and
    network processes), read from /proc/<pid>/smaps_rollup once the page has loaded and settled.
Prints medians, the app/bare ratios and writes every sample as JSON.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))

import xwin  # noqa: E402
from harness import App, DevHub, Home, Session, SessionBus, Xvfb, wait_for  # noqa: E402


def descendants(pid: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def pss_kib(pid: int) -> int:
    total = 0
    for process in descendants(pid):
        try:
            with open(f"/proc/{process}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def one_run(kind: str, binary: Path, session: Session, hub: DevHub, work: Path, index: int,
            settle: float) -> dict:
    home = Home(work / f"{kind}-{index}")
    app = App(binary=binary, session=session, home=home, output_dir=work / "output",
              name=f"{kind}-{index}")
    seen = len(hub.events("loaded"))
    started = time.time()
    app.start()
    try:
        event = wait_for(lambda: hub.events("loaded")[seen:], 120, interval=0.005,
                         what=f"{kind} run {index} to load the hub page")[0]
        elapsed_ms = (event["time"] - started) * 1000
        time.sleep(settle)
        memory = pss_kib(app.pid)
        window = xwin.main_window(session.display, app.pid)
        if window is not None:
            xwin.request_close(session.display, window.id)
            app.wait(20)
    finally:
        app.stop()
        shutil.rmtree(home.root, ignore_errors=True)
    return {"kind": kind, "run": index, "start_ms": round(elapsed_ms, 1), "pss_kib": memory}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", type=Path, required=True, help="zel-hub-desktop")
    parser.add_argument("--bare", type=Path, required=True, help="bench_startup_bare")
    parser.add_argument("--runs", type=int, default=10, help="runs of each program")
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds between the page's load and the memory reading")
    parser.add_argument("--out", type=Path, help="JSON file for the samples and the summary")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="vornix-bench-", dir="/tmp"))
    display, bus, hub = Xvfb().start(), SessionBus().start(), None
    samples: list[dict] = []
    try:
        hub = DevHub(work / "devhub").start()
        session = Session(display=display.display, bus_address=bus.address, hub=hub)
        one_run("warm-up", args.bare, session, hub, work, 0, 0)
        for index in range(1, args.runs + 1):
            for kind, binary in (("app", args.app), ("bare", args.bare)):
                sample = one_run(kind, binary, session, hub, work, index, args.settle)
                samples.append(sample)
                print(f"{kind:4} run {index:2}: {sample['start_ms']:8.1f} ms "
                      f"{sample['pss_kib'] / 1024:8.1f} MiB", flush=True)
    finally:
        if hub is not None:
            hub.stop()
        bus.stop()
        display.stop()
        shutil.rmtree(work, ignore_errors=True)

    summary = {}
    for kind in ("app", "bare"):
        mine = [s for s in samples if s["kind"] == kind]
        summary[kind] = {"median_start_ms": statistics.median(s["start_ms"] for s in mine),
                         "median_pss_mib": statistics.median(s["pss_kib"] for s in mine) / 1024}
    summary["ratio_start"] = summary["app"]["median_start_ms"] / summary["bare"]["median_start_ms"]
    summary["ratio_pss"] = summary["app"]["median_pss_mib"] / summary["bare"]["median_pss_mib"]
    for kind in ("app", "bare"):
        print(f"median {kind:4}: {summary[kind]['median_start_ms']:8.1f} ms "
              f"{summary[kind]['median_pss_mib']:8.1f} MiB")
    print(f"app / bare: start {summary['ratio_start']:.2f}x, PSS {summary['ratio_pss']:.2f}x")
    if args.out:
        args.out.parent.mkdir(parents=True, exist_ok=True)
        args.out.write_text(json.dumps({"summary": summary, "samples": samples}, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Start-up benchmark: the app against a bare GTK + WebKitGTK window and Chromium's app mode.

Every program loads the dev hub's desktop page through the same loopback proxy, under one Xvfb
and a private session bus, each run with fresh home folders. Runs alternate (app, bare,
chromium, app, ...); with --baseline a second build of the app (an older commit, say) joins
the rotation, so its ratio comes from the same run. Per run:
  * start time: from just before the process is spawned to the moment the dev hub receives the
    page's "loaded" report (the page's load event, sent from the page itself);
  * memory: proportional set size (PSS) and private pages (USS) of the process and all its
    descendants (web, network and GPU processes), read from /proc/<pid>/smaps_rollup once the
    page has settled, in all and per process (UI, web, network, other);
  * idle CPU (with --idle S): CPU time of the process tree over S seconds after that, in
    nanoseconds from every thread's schedstat, split by process (UI, web, network, other) and
    by thread name with its wake-ups (the times it was scheduled in);
  * timeline (the app and the bare window): when the web and network processes started (from
    /proc, 10 ms resolution), when the hub received the request for its page, and the load.
Prints medians, the app's ratios to each other column, the machine's load before and after,
and writes every sample as JSON.

Chromium runs with its own fresh profile, through the same proxy, trusting exactly the dev
hub's authority and server key (--ignore-certificate-errors-spki-list); as root it needs
--no-sandbox, which the output then says.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "devhub"))

import xwin  # noqa: E402
from harness import App, DevHub, HarnessError, Home, Session, SessionBus, Xvfb, wait_for  # noqa: E402

HUB_PAGE = "https://hub.vornix.test/desktop"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
KINDS = ("UI", "web", "network", "other")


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


def memory_kib(pid: int) -> tuple[int, int, int, dict[str, dict[str, int]]]:
    """PSS, USS (private pages) and private dirty pages of the tree, in all and per kind of
    process (see process_kind). PSS and USS both move with the rest of the machine: a library's
    pages count as private while no other process maps them and as shared once another does (a
    second WebKit program running moves the app's PSS by about 60 MiB). Private dirty pages
    (the heaps, the JavaScript heap, buffers) are the process's own whatever else runs."""
    totals = {"pss": 0, "uss": 0, "dirty": 0}
    by_kind = {kind: {"pss": 0, "uss": 0, "dirty": 0} for kind in KINDS}
    for process in descendants(pid):
        mine = {"pss": 0, "uss": 0, "dirty": 0}
        try:
            with open(f"/proc/{process}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        mine["pss"] += int(line.split()[1])
                    elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                        mine["uss"] += int(line.split()[1])
                        if line.startswith("Private_Dirty:"):
                            mine["dirty"] += int(line.split()[1])
        except OSError:
            continue
        kind = by_kind[process_kind(process, pid)]
        for key, value in mine.items():
            totals[key] += value
            kind[key] += value
    return totals["pss"], totals["uss"], totals["dirty"], by_kind


def process_kind(pid: int, root: int) -> str:
    """Which part of a program a process of its tree is: the UI process (the one spawned), the
    web content, the network, or another helper (the sandbox's bwrap and D-Bus proxy, Chromium's
    GPU and utility processes)."""
    if pid == root:
        return "UI"
    try:
        with open(f"/proc/{pid}/comm") as comm:
            name = comm.read().strip()
        # Chromium rewrites its command line into one string, so it is searched as a whole.
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            args = cmdline.read()
    except OSError:
        return "other"
    if name.startswith("WebKitWebProces") or b"--type=renderer" in args:
        return "web"
    if name.startswith("WebKitNetworkPr") or b"NetworkService" in args:
        return "network"
    return "other"


def thread_name(pid: int, tid: int) -> str:
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def cpu_ns(pid: int) -> dict[tuple[int, int], tuple[int, int]]:
    """CPU time in nanoseconds and the number of times each thread was scheduled in, for every
    thread of every process of the tree, keyed by (process, thread). From schedstat: time on
    the CPU, time waiting for it, times run."""
    times = {}
    for process in descendants(pid):
        try:
            tids = os.listdir(f"/proc/{process}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{process}/task/{tid}/schedstat") as stat:
                    run_ns, _, slices = stat.read().split()
            except (OSError, ValueError):
                continue
            times[(process, int(tid))] = (int(run_ns), int(slices))
    return times


def idle_cpu(pid: int, seconds: float) -> dict:
    """The tree's CPU time over `seconds`, in milliseconds with nanosecond resolution: in all,
    per kind of process, and per thread name within each kind (with the times each was
    scheduled in, its wake-ups). A thread that ends in the interval loses its share."""
    before = cpu_ns(pid)
    time.sleep(seconds)
    after = cpu_ns(pid)
    kinds = {process: process_kind(process, pid) for process, _ in after}
    by_kind: dict[str, float] = {"UI": 0.0, "web": 0.0, "network": 0.0, "other": 0.0}
    threads: dict[str, list[float]] = {}
    for (process, tid), (run_ns, slices) in after.items():
        was_ns, was_slices = before.get((process, tid), (0, 0))
        used_ms = (run_ns - was_ns) / 1e6
        by_kind[kinds[process]] += used_ms
        entry = threads.setdefault(f"{kinds[process]}:{thread_name(process, tid)}", [0.0, 0])
        entry[0] += used_ms
        entry[1] += slices - was_slices
    return {"total_ms": sum(by_kind.values()), "by_process_ms": by_kind,
            "threads": {name: {"ms": round(ms, 3), "wakeups": wakes}
                        for name, (ms, wakes) in threads.items() if wakes > 0}}


def spki_hash(pem: Path) -> str:
    """base64(SHA-256(SubjectPublicKeyInfo)) of a PEM certificate, as Chromium's SPKI list wants."""
    key = subprocess.run(["openssl", "x509", "-in", str(pem), "-noout", "-pubkey"],
                         capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key,
                         capture_output=True, check=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def chromium_args(hub: DevHub, profile: Path) -> list[str]:
    run_dir = Path(hub.info["run_dir"])
    spkis = ",".join(spki_hash(p) for p in (Path(hub.info["authority"]), run_dir / "server.pem"))
    args = [f"--user-data-dir={profile}", f"--proxy-server={hub.proxy}",
            f"--ignore-certificate-errors-spki-list={spkis}",
            "--no-first-run", "--no-default-browser-check", "--password-store=basic",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--app={HUB_PAGE}"]
    if os.geteuid() == 0:
        args.insert(0, "--no-sandbox")
    return args


def one_run(kind: str, binary: Path, session: Session, hub: DevHub, work: Path, index: int,
            settle: float, idle: float, env: dict[str, str]) -> dict:
    home = Home(work / f"{kind}-{index}")
    chromium = kind.removeprefix("warm-up-") == "chromium"
    args = chromium_args(hub, home.root / "profile") if chromium else []
    app = App(binary=binary, session=session, home=home, output_dir=work / "output",
              name=f"{kind}-{index}", args=args, extra_env=env)
    seen = len(hub.events("loaded"))
    seen_requests = len(hub.requests())
    started = time.time()
    app.start()
    try:
        try:
            event = wait_for(lambda: hub.events("loaded")[seen:], 120, interval=0.005,
                             what=f"{kind} run {index} to load the hub page")[0]
        except HarnessError as error:
            raise HarnessError(f"{error}; its standard error ends:\n{app.stderr()[-3000:]}") from None
        elapsed_ms = (event["time"] - started) * 1000
        steps = {} if chromium else timeline(app.pid, hub, seen_requests, started, event["time"])
        time.sleep(settle)
        pss, uss, dirty, memory_by_process = memory_kib(app.pid)
        cpu = idle_cpu(app.pid, idle) if idle > 0 else None
        window = xwin.main_window(session.display, app.pid)
        if window is not None and not chromium:
            xwin.request_close(session.display, window.id)
            app.wait(20)
    finally:
        app.stop()
        shutil.rmtree(home.root, ignore_errors=True)
    return {"kind": kind, "run": index, "start_ms": round(elapsed_ms, 1), "pss_kib": pss, "uss_kib": uss,
            "dirty_kib": dirty, "memory_by_process_kib": memory_by_process,
            "idle_cpu_ms": cpu["total_ms"] if cpu else None,
            "idle_cpu_by_process_ms": cpu["by_process_ms"] if cpu else None,
            "idle_threads": cpu["threads"] if cpu else None, "timeline_ms": steps}


def boot_time() -> float:
    with open("/proc/stat") as stat:
        for line in stat:
            if line.startswith("btime "):
                return float(line.split()[1])
    raise HarnessError("no btime in /proc/stat")


def process_starts(pid: int) -> dict[str, float]:
    """When each kind of process of the tree started (wall clock, 1/CLK_TCK resolution), by
    name: the first of each name."""
    starts: dict[str, float] = {}
    boot = boot_time()
    for process in descendants(pid):
        try:
            with open(f"/proc/{process}/stat") as stat:
                name, rest = stat.read().split(" (", 1)[1].rsplit(")", 1)
        except (OSError, ValueError):
            continue
        started = boot + int(rest.split()[19]) / CLOCK_TICKS
        starts[name] = min(starts.get(name, started), started)
    return starts


def timeline(pid: int, hub: DevHub, seen_requests: int, started: float, loaded: float) -> dict:
    """Milliseconds from the spawn to each step of the start that can be seen from outside:
    the web and network processes starting, the hub receiving the request for its page, and
    the page's load report."""
    steps: dict[str, float] = {}
    for name, at in process_starts(pid).items():
        if name.startswith("WebKitWebProces"):
            steps["web process"] = at
        elif name.startswith("WebKitNetworkPr"):
            steps["network process"] = at
    requests = [r for r in hub.requests()[seen_requests:] if r["path"] in ("/desktop", "/desktop/")]
    if requests:
        steps["hub page requested"] = requests[0]["time"]
    steps["page loaded"] = loaded
    return {step: round((at - started) * 1000, 1) for step, at in steps.items()}


def load() -> str:
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", type=Path, required=True, help="zel-hub-desktop")
    parser.add_argument("--bare", type=Path, required=True, help="bench_startup_bare")
    parser.add_argument("--baseline", type=Path, help="another build of the app to compare with")
    parser.add_argument("--chromium", default=shutil.which("chromium"),
                        help="Chromium's executable (default: chromium on PATH); 'none' skips it")
    parser.add_argument("--runs", type=int, default=6, help="runs of each program")
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds between the page's load and the memory reading")
    parser.add_argument("--idle", type=float, default=0.0,
                        help="seconds of idle CPU to measure after the memory reading (0: none)")
    parser.add_argument("--threads", type=int, default=10,
                        help="threads to list per program in the idle summary, busiest first")
    parser.add_argument("--app-env", action="append", default=[], metavar="NAME=VALUE",
                        help="environment for the app column only (to try an engine setting)")
    parser.add_argument("--out", type=Path, help="JSON file for the samples and the summary")
    args = parser.parse_args()
    app_env = dict(item.split("=", 1) for item in args.app_env)

    programs = [("app", args.app)]
    if args.baseline:
        programs.append(("baseline", args.baseline))
    programs.append(("bare", args.bare))
    if args.chromium and args.chromium != "none":
        programs.append(("chromium", Path(shutil.which(args.chromium) or args.chromium)))
    else:
        print("no chromium: that column is skipped")
    if os.geteuid() == 0 and any(kind == "chromium" for kind, _ in programs):
        print("running as root: chromium runs with --no-sandbox")

    loads = [load()]
    print(f"before: {loads[0]}", flush=True)
    work = Path(tempfile.mkdtemp(prefix="vornix-bench-", dir="/tmp"))
    display, bus, hub = Xvfb().start(), SessionBus().start(), None
    samples: list[dict] = []
    try:
        hub = DevHub(work / "devhub").start()
        session = Session(display=display.display, bus_address=bus.address, hub=hub)
        for kind, binary in programs:
            one_run(f"warm-up-{kind}", binary, session, hub, work, 0, 0, 0,
                    app_env if kind == "app" else {})
        for index in range(1, args.runs + 1):
            for kind, binary in programs:
                sample = one_run(kind, binary, session, hub, work, index, args.settle, args.idle,
                                 app_env if kind == "app" else {})
                samples.append(sample)
                cpu = "" if sample["idle_cpu_ms"] is None else (
                    f" CPU {sample['idle_cpu_ms']:7.1f} ms (" + ", ".join(
                        f"{k} {sample['idle_cpu_by_process_ms'][k]:.1f}" for k in KINDS) + ")")
                print(f"{kind:8} run {index:2}: {sample['start_ms']:8.1f} ms "
                      f"PSS {sample['pss_kib'] / 1024:6.1f} MiB USS {sample['uss_kib'] / 1024:6.1f} MiB "
                      f"dirty {sample['dirty_kib'] / 1024:6.1f} MiB{cpu}",
                      flush=True)
                print("    dirty / USS / PSS by process (MiB): " + ", ".join(
                    f"{k} " + " / ".join(f"{sample['memory_by_process_kib'][k][m] / 1024:.1f}"
                                         for m in ("dirty", "uss", "pss")) for k in KINDS), flush=True)
                if sample["timeline_ms"]:
                    print("    " + ", ".join(f"{step} {ms:.0f}" for step, ms in
                                             sorted(sample["timeline_ms"].items(), key=lambda i: i[1])),
                          flush=True)
    finally:
        if hub is not None:
            hub.stop()
        bus.stop()
        display.stop()
        shutil.rmtree(work, ignore_errors=True)
    loads.append(load())

    summary: dict = {"load_before": loads[0], "load_after": loads[1]}
    for kind, _ in programs:
        mine = [s for s in samples if s["kind"] == kind]
        pss = [s["pss_kib"] / 1024 for s in mine]
        entry = {"median_start_ms": statistics.median(s["start_ms"] for s in mine),
                 "median_pss_mib": statistics.median(pss),
                 "median_uss_mib": statistics.median(s["uss_kib"] for s in mine) / 1024,
                 "median_dirty_mib": statistics.median(s["dirty_kib"] for s in mine) / 1024,
                 "dirty_spread": (max(s["dirty_kib"] for s in mine) - min(s["dirty_kib"] for s in mine))
                 / statistics.median(s["dirty_kib"] for s in mine),
                 "pss_spread": (max(pss) - min(pss)) / statistics.median(pss)}
        if args.idle > 0:
            entry["median_idle_cpu_ms"] = statistics.median(s["idle_cpu_ms"] for s in mine)
            entry["median_idle_cpu_by_process_ms"] = {
                k: statistics.median(s["idle_cpu_by_process_ms"][k] for s in mine) for k in KINDS}
            names = {name for s in mine for name in s["idle_threads"]}
            entry["median_idle_threads"] = {
                name: {field: statistics.median(s["idle_threads"].get(name, {}).get(field, 0)
                                                for s in mine) for field in ("ms", "wakeups")}
                for name in names}
        steps = {step for s in mine for step in s["timeline_ms"]}
        entry["median_timeline_ms"] = {
            step: statistics.median(s["timeline_ms"][step] for s in mine if step in s["timeline_ms"])
            for step in steps}
        summary[kind] = entry
        cpu = f" CPU {entry['median_idle_cpu_ms']:7.1f} ms" if args.idle > 0 else ""
        print(f"median {kind:8}: {entry['median_start_ms']:8.1f} ms "
              f"PSS {entry['median_pss_mib']:6.1f} MiB (spread {entry['pss_spread'] * 100:.0f} %) "
              f"USS {entry['median_uss_mib']:6.1f} MiB "
              f"dirty {entry['median_dirty_mib']:6.1f} MiB (spread {entry['dirty_spread'] * 100:.0f} %){cpu}")
        if args.idle > 0:
            print("    idle CPU by process (ms): " + ", ".join(
                f"{k} {entry['median_idle_cpu_by_process_ms'][k]:.1f}" for k in KINDS))
            busiest = sorted(entry["median_idle_threads"].items(), key=lambda i: -i[1]["ms"])
            print("    busiest threads (median ms, wake-ups): " + ", ".join(
                f"{name} {t['ms']:.2f}/{t['wakeups']:.0f}" for name, t in busiest[:args.threads]))
        if entry["median_timeline_ms"]:
            print("    median ms from the spawn: " + ", ".join(
                f"{step} {ms:.0f}" for step, ms in
                sorted(entry["median_timeline_ms"].items(), key=lambda i: i[1])))
    app = summary["app"]
    for kind, _ in programs[1:]:
        other = summary[kind]
        ratios = {"start": app["median_start_ms"] / other["median_start_ms"],
                  "pss": app["median_pss_mib"] / other["median_pss_mib"],
                  "uss": app["median_uss_mib"] / other["median_uss_mib"],
                  "dirty": app["median_dirty_mib"] / other["median_dirty_mib"]}
        if args.idle > 0 and other["median_idle_cpu_ms"] > 0:
            ratios["idle_cpu"] = app["median_idle_cpu_ms"] / other["median_idle_cpu_ms"]
            for k in KINDS:
                if other["median_idle_cpu_by_process_ms"][k] > 0:
                    ratios[f"idle_{k}"] = (app["median_idle_cpu_by_process_ms"][k] /
                                           other["median_idle_cpu_by_process_ms"][k])
        summary[f"ratio_{kind}"] = ratios
        print(f"app / {kind}: " + ", ".join(f"{k} {v:.2f}x" for k, v in ratios.items()))
    print(f"after: {loads[1]}")
    if args.out:
        args.out.parent.mkdir(parents=True, exist_ok=True)
        args.out.write_text(json.dumps({"summary": summary, "samples": samples}, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

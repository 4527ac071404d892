"""A short soak (bench/soak's plan, a few hundred operations): one app window through hub page
loads, IPC calls, notifications, deep links and offline/retry cycles keeps its descriptors and
threads, and every call the pages make is answered. Timing and memory are the benchmark's
business, not this test's."""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "soak"))

from soak import Plan, format_reading, soak  # noqa: E402
from test_notifications import FakeServer  # noqa: E402

# Per slice: 12 loads (2 of them deep links), 20 calls a load, 2 notifications, 1 offline cycle.
SHORT = Plan(loads=120, calls=2400, notifications=20, links=20, offline=10)


def test_a_short_soak_leaks_no_descriptors_or_threads(app_binary, session, hub, scratch):
    server = FakeServer(session.bus_address, markup=True)
    try:
        result = soak(app_binary, session, hub, scratch, SHORT)
    finally:
        server.stop()
    series = "\n".join(map(format_reading, result.readings))
    assert result.failures == [], series
    assert result.programming_errors == [], series
    # A descriptor or thread that leaks stays: the last reading shows it. One that a pool holds
    # for a while and lets go may show in a reading between; the last reading gives counts above
    # the first up to 20 s to fall back.
    first, last = result.readings[0], result.readings[-1]
    assert last.fds <= first.fds, series
    assert last.threads <= first.threads, series
    assert len(server.notified) == SHORT.notifications

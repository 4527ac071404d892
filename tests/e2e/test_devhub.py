"""The dev hub itself, driven with curl through its proxy as the app's web view would reach it."""

from __future__ import annotations

import json
import socket
import subprocess
import time

import pytest

from harness import DevHub


def curl(hub: DevHub, url: str, *extra: str, cacert: str | None = None):
    """Runs curl through the hub's proxy; returns (exit code, status code, body)."""
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "20", "--proxy", hub.proxy, "--cacert", cacert or hub.ca,
         "-o", "-", "-w", "\n%{http_code}", *extra, url],
        capture_output=True, text=True, timeout=30)
    body, _, status = result.stdout.rpartition("\n")
    return result.returncode, int(status or 0), body


@pytest.mark.parametrize("url, status, text", [
    ("https://hub.vornix.test/desktop", 200, 'data-mode="normal"'),
    ("https://hub.vornix.test/desktop.js", 200, 'invoke("desktop_ready"'),
    ("https://hub.vornix.test/login", 200, "Sign in to Vornix"),
    ("https://hub.vornix.test/desktop/sso?token=t", 200, "/desktop/sso"),
    ("https://hub.vornix.test/missing", 404, "not found"),
    ("https://vornix.test/", 200, "<h1>vornix.test</h1>"),
    ("https://other.vornix.test/page", 200, "<h1>other.vornix.test</h1>"),
    ("https://elsewhere.test/x", 200, "<h1>elsewhere.test</h1>"),
], ids=["hub-desktop", "hub-script", "hub-login", "hub-sso", "hub-missing", "service-domain",
        "other-subdomain", "elsewhere"])
def test_serves_each_test_host_by_its_host_name(hub, url, status, text):
    code, http_status, body = curl(hub, url)
    assert (code, http_status) == (0, status)
    assert text in body


@pytest.mark.parametrize("url", [
    "https://example.com/",
    "https://hub.vornix.test:8443/desktop",
    "https://hub.vornix.test.example.com/",
    "http://hub.vornix.test/desktop",
], ids=["foreign-host", "test-host-other-port", "test-host-as-prefix", "plain-http"])
def test_proxy_refuses_everything_but_the_test_hosts(hub, url):
    code, http_status, _ = curl(hub, url)
    assert http_status == 403 or code == 56  # 56: curl's "CONNECT tunnel failed, 403"
    assert hub.requests() == []


def test_certificate_verifies_against_the_authority_alone_and_not_the_system_store(hub):
    authority = hub.info["authority"]
    assert curl(hub, "https://hub.vornix.test/desktop", cacert=authority)[:2] == (0, 200)
    result = subprocess.run(["curl", "-sS", "--max-time", "20", "--proxy", hub.proxy,
                             "https://hub.vornix.test/desktop"], capture_output=True, timeout=30)
    assert result.returncode == 60  # peer certificate cannot be authenticated


def test_modes_switch_through_control_query_and_flag(hub, scratch):
    assert 'data-mode="normal"' in curl(hub, "https://hub.vornix.test/desktop")[2]

    hub.set_mode("never-ready")
    assert 'data-mode="never-ready"' in curl(hub, "https://hub.vornix.test/desktop")[2]

    hub.set_mode("unreachable")
    assert curl(hub, "https://hub.vornix.test/desktop")[0] == 52  # empty reply
    # Only the entry page misbehaves; its script and the other hosts still load.
    assert curl(hub, "https://hub.vornix.test/desktop.js")[:2] == (0, 200)

    hub.set_mode("normal")
    assert curl(hub, "https://hub.vornix.test/desktop?devhub-mode=unreachable")[0] == 52

    with pytest.raises(Exception, match="400"):
        hub.set_mode("sometimes")
    assert hub.state()["mode"] == "normal"

    slow = DevHub(scratch / "slow", mode="slow", slow_seconds=2).start()
    try:
        started = time.monotonic()
        code, status, body = curl(slow, "https://hub.vornix.test/desktop")
        assert (code, status) == (0, 200) and 'data-mode="slow"' in body
        assert time.monotonic() - started >= 2
    finally:
        slow.stop()


def test_page_reports_are_recorded(hub):
    result = subprocess.run(
        ["curl", "-sS", "--proxy", hub.proxy, "--cacert", hub.ca, "-X", "POST",
         "--data", json.dumps({"event": "loaded", "detail": {"mode": "normal"}}),
         "https://hub.vornix.test/__devhub/report"], capture_output=True, timeout=30)
    assert result.returncode == 0
    assert [e["event"] for e in hub.events()] == ["loaded"]
    assert hub.requests("/__devhub/report")


def test_stops_cleanly_on_sigterm(scratch):
    hub = DevHub(scratch / "stop").start()
    port = int(hub.proxy.rsplit(":", 1)[1])
    assert hub.stop() == 0
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()

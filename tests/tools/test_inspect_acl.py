"""zel-hub-inspect acl: one call checked against the built-in grant table."""
import json
import os
import subprocess

import pytest

TOOL = os.environ.get("ZEL_HUB_INSPECT", "zel-hub-inspect")


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, timeout=60)


def acl(*args):
    p = run("acl", *args)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    (line,) = p.stdout.decode("utf-8").splitlines()
    return json.loads(line)


@pytest.fixture(scope="module")
def settings():
    p = run("settings")
    assert p.returncode == 0
    return json.loads(p.stdout)


def test_answers_as_the_shell_gate_does(settings):
    hub = f"https://{settings['hub_host']}/desktop"
    service = f"https://{settings['service_domain']}/"
    offline = settings["offline_page_url"]
    cases = [  # command, url, label or None, allowed
        ("desktop_retry", offline, None, True),
        ("desktop_retry", hub, None, False),
        ("desktop_ready", hub, None, True),
        ("desktop_ready", hub, "other", False),
        ("desktop_ready", f"https://{settings['hub_host']}:8443/desktop", None, False),
        ("plugin:updater|check", service, None, True),
        ("desktop_unread", service, None, False),
        ("plugin:opener|open_url", hub, None, False),
        ("desktop_ready", "not a url", None, False),
    ]
    for command, url, label, allowed in cases:
        answer = acl(command, url, *([label] if label else []))
        assert answer == {
            "command": command, "url": url, "label": label or "main", "allowed": allowed,
            "message": None if allowed else f"Command {command} not allowed by ACL",
        }, (command, url, label)


@pytest.mark.parametrize("args", [[], ["desktop_ready"], ["a", "b", "c", "d"]])
def test_wrong_argument_counts_are_usage_errors(args):
    p = run("acl", *args)
    assert p.returncode == 2
    assert b"usage: zel-hub-inspect acl COMMAND URL [LABEL]" in p.stderr

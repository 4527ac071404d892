"""zel-hub-inspect on sample arguments: one JSON object per line, usage errors exit 2."""
import json
import os
import subprocess

import pytest

TOOL = os.environ.get("ZEL_HUB_INSPECT", "zel-hub-inspect")


def run(*args, stdin=b""):
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=60)


def lines(*args, stdin=b""):
    p = run(*args, stdin=stdin)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    out = p.stdout.decode("utf-8")  # must be valid UTF-8
    return [json.loads(line) for line in out.splitlines()]


@pytest.fixture(scope="module")
def settings():
    (s,) = lines("settings")
    return s


def test_settings(settings):
    assert set(settings) == {"hub_host", "service_domain", "hub_origin", "asset_origin",
                             "offline_page_url", "identifier"}
    assert settings["hub_origin"] == "https://" + settings["hub_host"]
    assert settings["hub_host"].endswith("." + settings["service_domain"])
    assert settings["offline_page_url"] == settings["asset_origin"] + "/index.html"


def test_classify_one_line_per_url_in_order(settings):
    hub, offline = settings["hub_host"], settings["offline_page_url"]
    urls = [f"HTTPS://{hub.upper()}/api/desktop/auth/start?state=1",
            f"https://{hub}/login?callbackUrl=%2Fapi%2Fdesktop%2Fauth%2Fstart",
            f"https://{hub}/desktop", f"http://{hub}/desktop", offline, offline + "?x",
            "hub://open?path=/acme/chat", "not a url"]
    got = lines("classify", *urls)
    assert [g["url"] for g in got] == urls
    assert [g["navigation"] for g in got] == ["handoff", "handoff", "allow", "external", "allow",
                                              "cancel", "cancel", "cancel"]
    start, login = got[0], got[1]
    assert start["href"] == f"https://{hub}/api/desktop/auth/start?state=1"
    assert (start["is_allowed_app_url"], start["is_desktop_auth_start_url"],
            start["is_desktop_auth_login_url"], start["should_open_in_system_browser"]) == (
        True, True, False, True)
    assert (login["is_desktop_auth_start_url"], login["is_desktop_auth_login_url"]) == (False, True)
    assert got[-1] == {"url": "not a url", "href": None, "is_allowed_app_url": False,
                       "is_desktop_auth_start_url": False, "is_desktop_auth_login_url": False,
                       "should_open_in_system_browser": False, "navigation": "cancel"}


def test_link(settings):
    hub = settings["hub_host"]
    scope = "0123456789abcdef" * 4
    got = lines("link", "zelhub://auth/sso?token=t0k&returnTo=/acme/chat",
                f"hub://activity?event=chat:general&scope={scope}&slug=acme",
                "hub://open?path=/acme/chat?thread=T1", "zelhub://auth/sso?token=", "::")
    assert [(g["kind"], g["target"]) for g in got] == [
        ("sign-in", f"https://{hub}/desktop/sso?token=t0k&returnTo=%2Facme%2Fchat"),
        ("activity", f"https://{hub}/desktop/activate?slug=acme&scope={scope}&event=chat%3Ageneral"),
        ("open", f"https://{hub}/acme/chat?thread=T1"),
        (None, None), (None, None)]
    assert got[4]["url"] == "::"


@pytest.mark.parametrize("kind,texts,valid", [
    ("atom", ["a", "x" * 100, "x" * 101, "a.b", ""], [True, True, False, False, False]),
    ("safe-target", ["/acme/chat?thread=abc123", "/api/chat", "/acme/chat#top"], [True, False, False]),
])
def test_validate(kind, texts, valid):
    got = lines("validate", kind, *texts)
    assert got == [{"text": t, "valid": v} for t, v in zip(texts, valid)]


def test_url_protocol_survives_bad_lines():
    requests = [
        {"op": "parse", "input": "/a/../b?x=1+2&y", "base": "https://EXAMPLE.com/c/d"},
        {"op": "parse", "input": "https://exa mple.com/", "base": None},
        "this is not json",
        {"op": "set", "href": "https://example.com/p", "setter": "hash", "value": "top"},
        {"op": "set", "href": "https://example.com/", "setter": "href", "value": "::"},
        {"op": "urlencoded-parse", "input": "a=1&&b=%zz+c&=d"},
        {"op": "frobnicate"},
        [1, 2],
        {"op": "parse", "input": "https://example.com/\u0000\u00e9\U0001F600?q=\u00e9", "base": None},
    ]
    stdin = "".join((r if isinstance(r, str) else json.dumps(r)) + "\n" for r in requests)
    got = lines("url", stdin=stdin.encode("utf-8"))
    assert len(got) == len(requests)
    assert got[0] == {"href": "https://example.com/b?x=1+2&y", "origin": "https://example.com",
                      "protocol": "https:", "username": "", "password": "",
                      "host": "example.com", "hostname": "example.com", "port": "",
                      "pathname": "/b", "search": "?x=1+2&y", "hash": "",
                      "searchParams": "x=1+2&y="}
    assert got[1] == {"failure": True}
    assert got[2] == {"error": "bad request"}
    assert got[3]["href"] == "https://example.com/p#top"
    assert got[4] == {"failure": True}
    assert got[5] == {"pairs": [["a", "1"], ["b", "%zz c"], ["", "d"]]}
    assert got[6] == {"error": "unsupported"}
    assert got[7] == {"error": "bad request"}
    assert got[8]["pathname"] == "/%00%C3%A9%F0%9F%98%80"
    assert got[8]["searchParams"] == "q=%C3%A9"


@pytest.mark.parametrize("args", [[], ["frobnicate"], ["classify"], ["link"], ["settings", "x"],
                                  ["validate", "atom"], ["validate", "colour", "x"], ["url", "x"]])
def test_unusable_arguments(args):
    p = run(*args)
    assert p.returncode == 2
    assert p.stdout == b""
    assert p.stderr.decode().startswith("usage: ")

"""The offline page's own behaviour, in a real WebKitGTK web view with a stand-in bridge."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from harness import Home, run_probe

PROBE = Path(__file__).with_name("offline_page_probe.py")

ENGLISH = {
    "title": "Connection unavailable | Vornix",
    "lang": "en",
    "heading": "Connection unavailable",
    "connection": "Vornix could not load. Check your connection, then retry.",
    "scope": "This screen does not provide offline access. No messages or payments are queued "
             "here.",
    "retry": "Retry connection",
    "started": "Connecting to Vornix...",
    "rejected": "Connection could not restart. Quit and reopen Vornix to retry.",
}
KOREAN = {
    "title": "연결할 수 없어요 | Vornix",
    "lang": "ko",
    "heading": "연결할 수 없어요",
    "connection": "Vornix를 불러오지 못했어요. 연결 상태를 확인한 뒤 다시 시도해요.",
    "scope": "이 화면에서는 오프라인으로 작업할 수 없어요. 메시지 전송이나 결제는 예약되지 않아요.",
    "retry": "다시 연결하기",
    "started": "Vornix에 연결하고 있어요...",
    "rejected": "다시 연결하지 못했어요. Vornix를 종료한 뒤 다시 열어 주세요.",
}
LANGUAGES = [("ko-KR", KOREAN), ("ko", KOREAN), ("KO", KOREAN), ("kok", KOREAN),
             ("en-US", ENGLISH), ("de", ENGLISH), ("", ENGLISH), ("en-KO", ENGLISH)]


@pytest.fixture(scope="module")
def observations(tmp_path_factory):
    """Runs every case in one probe process: (language, bridge) -> what the page showed."""
    cases = [{"language": tag, "bridge": bridge} for tag, _ in LANGUAGES
             for bridge in (True, False)]
    result = run_probe(PROBE, cases, Home(tmp_path_factory.mktemp("probe")))
    assert result.returncode == 0, result.stderr[-3000:]
    results = json.loads(result.stdout)
    assert len(results) == len(cases)
    return {(c["language"], c["bridge"]): r for c, r in zip(cases, results)}


@pytest.mark.parametrize("tag, texts", LANGUAGES, ids=[t or "empty" for t, _ in LANGUAGES])
def test_language_and_retry_flow(observations, tag, texts):
    page = observations[(tag, True)]
    assert "error" not in page, page
    for key in ("title", "lang", "heading", "connection", "scope", "retry"):
        assert page[key] == texts[key], key
    assert (page["status_role"], page["status_live"]) == ("status", "polite")
    assert page["initial"] == {"disabled": False, "status": "", "invokes": 0}

    # A click disables the button at once and asks the shell to retry, with no arguments.
    assert page["clicked"] == {"disabled": True, "status": texts["started"], "invokes": 1}
    # A second click while that retry is in flight does nothing.
    assert page["clicked_twice"] == page["clicked"]
    # A rejection, whatever its value, shows the failure text and makes the button usable.
    assert page["rejected"] == {"disabled": False, "status": texts["rejected"], "invokes": 1}
    # A resolved retry leaves the page waiting for the window to navigate away.
    assert page["resolved"] == {"disabled": True, "status": texts["started"], "invokes": 2}
    assert page["calls"] == [["desktop_retry"], ["desktop_retry"]]


@pytest.mark.parametrize("tag, texts", [LANGUAGES[0], LANGUAGES[4]], ids=["ko-KR", "en-US"])
def test_missing_bridge_counts_as_a_rejection(observations, tag, texts):
    page = observations[(tag, False)]
    assert page["clicked"] == {"disabled": False, "status": texts["rejected"], "invokes": 0}


def test_policy_admits_own_files_only(observations):
    page = observations[("en-US", True)]
    assert page["stylesheet_applied"]
    assert page["inline_script_ran"] is False

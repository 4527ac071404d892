"""Calls on hub pages with the engine's stand-in camera, microphone and screen: the window's
prompt asks (its buttons found by name over AT-SPI, or answered from the keyboard), the answer
holds after a restart, frames get the camera only where the hub page delegated it, and the
window's title says what is in use while it is."""

from __future__ import annotations

import json

import pytest

import xwin
from harness import APP_ID, HarnessError, Session, act_until, wait_for
from test_accessibility import find, probe, tree_where

START_TIMEOUT = 60
HUB = "https://hub.vornix.test"
TITLE = "Larkmoor Hub"
MOCK = {"VORNIX_TEST_MOCK_CAPTURE": "1"}


@pytest.fixture
def session(display, bus, hub) -> Session:
    return Session(display=display, bus_address=bus, hub=hub, accessibility=True)


def _start(launch, session, hub, page):
    hub.navigate_next_page_to(f"{HUB}{page}")
    app = launch(env=MOCK)
    window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                      and w, START_TIMEOUT, what="the main window on screen")
    return app, window


def _outcomes(hub, name: str) -> list[dict]:
    return [e["detail"] for e in hub.events("media") if e["detail"].get("name") == name]


def _outcome(hub, name: str, count: int = 1) -> dict:
    found = wait_for(lambda: len(_outcomes(hub, name)) >= count and _outcomes(hub, name),
                     START_TIMEOUT, what=f"the outcome of {name}'s request {count}")
    return found[count - 1]


def _prompt(session, home, app, text: str) -> dict:
    """The tree once the window's prompt says `text` with its two named buttons."""
    return tree_where(session, home, app, f"the prompt {text!r}",
                      lambda t: [n for n in find(t, "label", text) if "showing" in n["states"]]
                      and [b for name in ("Allow", "Deny") for b in find(t, "push button", name)
                           if "showing" in b["states"]])


def _press(session, home, app, name: str) -> None:
    pressed = wait_for(lambda: (r := probe(session, home, "press", app.pid, name))
                       and "action" in r and r, START_TIMEOUT, interval=0.5,
                       what=f"the {name} button's action")
    assert pressed["action"] in ("click", "press", "activate"), pressed


def _title(session, app, title: str) -> None:
    wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.title == title,
             START_TIMEOUT, what=f"the window title {title!r}")


def _choices(home) -> dict:
    return json.loads((home.root / "data" / APP_ID / "media-choices.json").read_text())


def _live(outcome: dict, kinds: list[str]) -> None:
    assert outcome["outcome"] == "live", outcome
    assert sorted(t["kind"] for t in outcome["tracks"]) == sorted(kinds), outcome
    assert all(t["state"] == "live" for t in outcome["tracks"]), outcome


def test_allowed_call_is_live_shows_in_the_title_and_is_not_asked_again_after_a_restart(
        launch, session, hub, home):
    app, window = _start(launch, session, hub, "/media?ask=call")
    _prompt(session, home, app, "Vornix wants to use your camera and microphone")
    assert _outcomes(hub, "top") == []  # waiting for the person
    _press(session, home, app, "Allow")
    _live(_outcome(hub, "top"), ["audio", "video"])
    assert _choices(home) == {"camera": "allow", "microphone": "allow"}

    _title(session, app, f"{TITLE} \u2014 camera and microphone in use")
    # The page stops its tracks: the plain title comes back.
    act_until(lambda: xwin.press_keys(session.display, window, ["x"]),
              lambda: hub.events("media_stopped"), "the page to stop its tracks")
    _title(session, app, TITLE)

    # A restart: the same request is allowed at once, with nobody there to answer a prompt.
    app.stop()
    again, _ = _start(launch, session, hub, "/media?ask=call")
    _live(_outcome(hub, "top", 2), ["audio", "video"])
    assert not probe_prompt(session, home, again, "Vornix wants to use your camera and microphone")


def test_denied_from_the_keyboard_is_refused_and_remembered_and_the_screen_asks_apart(
        launch, session, hub, home):
    app, window = _start(launch, session, hub, "/media?ask=camera")
    _prompt(session, home, app, "Vornix wants to use your camera")
    # The prompt has the keyboard, on Deny: Return answers.
    act_until(lambda: xwin.press_keys(session.display, window, ["Return"]),
              lambda: _outcomes(hub, "top"), "Return to deny")
    assert _outcome(hub, "top")["outcome"] == "NotAllowedError"
    assert _choices(home) == {"camera": "deny"}

    # Sharing the screen is a kind of its own (and needs the person's key press in the page).
    act_until(lambda: xwin.press_keys(session.display, window, ["s"]),
              lambda: probe_prompt(session, home, app, "Vornix wants to share your screen"),
              "s to ask for the screen")
    _press(session, home, app, "Allow")
    shared = _outcome(hub, "top", 2)
    assert shared["kind"] == "screen" and shared["outcome"] == "live", shared
    _title(session, app, f"{TITLE} \u2014 screen in use")
    assert _choices(home) == {"camera": "deny", "screen": "allow"}


def probe_prompt(session, home, app, text: str) -> bool:
    tree = probe(session, home, "tree", app.pid)
    return "error" not in tree and any("showing" in n["states"] for n in find(tree, "label", text))


def test_only_frames_the_hub_page_delegated_to_reach_the_prompt(launch, session, hub, home):
    app, _ = _start(launch, session, hub, "/media?frames=plain,delegated")
    # The frame without allow= is refused by the engine before anything is asked: its answer
    # comes while the delegated frame's prompt is still waiting for the person.
    _prompt(session, home, app, "Vornix wants to use your camera and microphone")
    assert _outcome(hub, "frame-plain")["outcome"] == "NotAllowedError"
    assert _outcomes(hub, "frame-delegated") == []
    _press(session, home, app, "Allow")
    _live(_outcome(hub, "frame-delegated"), ["audio", "video"])
    # The answer was the hub's: it holds for the hub's own page too.
    assert _choices(home) == {"camera": "allow", "microphone": "allow"}
    frames = [e for e in hub.events("media") if e["host"] == "elsewhere.test"]
    assert {e["detail"]["name"] for e in frames} == {"frame-plain", "frame-delegated"}
    if not app.running():
        raise HarnessError("the app ended: " + app.stderr()[-2000:])

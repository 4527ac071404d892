"""What a screen reader finds in the app, read over AT-SPI on the session's own accessibility bus
(bus-activated on the private session bus, as on a desktop): the application and its window
under the product's name, the menu bar, the hub page's document with its heading, and on the
offline page a "Retry connection" push button whose action retries, as Tab and Enter do."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

import xwin
from harness import PYTHON, HarnessError, Session, act_until, wait_for

START_TIMEOUT = 60
PROBE = Path(__file__).resolve().parents[2] / "tools" / "devhub" / "atspi_probe.py"
PRODUCT = "Larkmoor Hub"


@pytest.fixture
def session(display, bus, hub) -> Session:
    return Session(display=display, bus_address=bus, hub=hub, accessibility=True)


def probe(session: Session, home, *args) -> dict:
    result = subprocess.run([PYTHON, str(PROBE), *map(str, args)], env=session.env(home),
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0 and "Couldn't connect to accessibility bus" in result.stderr:
        # The accessibility bus is bus-activated on the session bus and comes in its time (the
        # AT-SPI library ends the process when it cannot reach it): the caller asks again.
        return {"error": "no accessibility bus yet"}
    assert result.returncode == 0, result.stderr[-2000:]
    return json.loads(result.stdout)


def nodes(tree: dict):
    yield tree
    for child in tree.get("children", []):
        yield from nodes(child)


def find(tree: dict, role: str, name: str | None = None) -> list[dict]:
    return [n for n in nodes(tree) if n["role"] == role and (name is None or n["name"] == name)]


def outline(tree: dict) -> str:
    """What a failed wait last saw: the probe's error, or the tree's roles and names, indented."""
    if "error" in tree:
        return tree["error"]
    lines = []

    def add(node: dict, depth: int):
        lines.append(f"{'  ' * depth}{node['role']} {node['name']!r} {node.get('text', '')[:60]!r}")
        for child in node.get("children", []):
            add(child, depth + 1)
    add(tree, 0)
    return "\n".join(lines[:300])


def tree_where(session, home, app, what: str, predicate) -> dict:
    """The app's tree once `predicate(tree)` holds (the bridge and the page come in their time)."""
    last: list[dict] = [{"error": "never read"}]

    def read():
        tree = probe(session, home, "tree", app.pid)
        last[0] = tree
        return tree if "error" not in tree and predicate(tree) else None
    try:
        return wait_for(read, START_TIMEOUT, interval=0.5, what=what)
    except HarnessError as error:
        raise HarnessError(f"{error}; the tree last read:\n{outline(last[0])}") from None


def heading_texts(tree: dict) -> list[str]:
    return [n.get("text", n["name"]) for n in find(tree, "heading")]


def retry_button(tree: dict) -> list[dict]:
    return find(tree, "push button", "Retry connection")


def test_the_tree_names_the_app_and_its_pages_and_the_retry_works_from_the_keyboard(
        launch, session, hub, home):
    hub.set_mode("never-ready")
    app = launch()
    window = wait_for(lambda: (w := xwin.main_window(session.display, app.pid)) and w.viewable
                      and w, START_TIMEOUT, what="the main window on screen")

    hub_page = tree_where(session, home, app, "the hub page's heading",
                          lambda t: any(h.startswith("Vornix hub") for h in heading_texts(t)))
    assert hub_page["role"] == "application" and hub_page["name"] == PRODUCT
    frames = find(hub_page, "frame")
    assert [f["name"] for f in frames] == [PRODUCT]
    assert {"showing", "visible"} <= set(frames[0]["states"])
    menus = [m["name"] for bar in find(hub_page, "menu bar") for m in bar["children"]]
    assert menus[:1] == [PRODUCT] and {"File", "Edit", "View", "Window", "Help"} <= set(menus)
    documents = find(hub_page, "document web")
    assert documents and all({"showing", "visible"} <= set(d["states"]) for d in documents), \
        documents

    # The watchdog puts the offline page in its place: one push button, with an action.
    offline = tree_where(session, home, app, "the offline page's button",
                         lambda t: retry_button(t) and "Connection unavailable" in heading_texts(t))
    (button,) = retry_button(offline)
    assert button["actions"] and "focusable" in button["states"], button

    # Tab reaches the button and Enter presses it: the hub's entry page is asked for again.
    entry_requests = len(hub.requests("/desktop"))
    act_until(lambda: xwin.press_keys(session.display, window, ["Tab", "Return"]),
              lambda: len(hub.requests("/desktop")) > entry_requests,
              "Tab and Enter to retry")

    # The hub still never reports ready, so the offline page comes back; its button's own
    # action (what a screen reader's "press" does) retries too.
    entry_requests = len(hub.requests("/desktop"))
    tree_where(session, home, app, "the offline page again",
               lambda t: retry_button(t) and "Connection unavailable" in heading_texts(t))
    pressed = wait_for(lambda: (r := probe(session, home, "press", app.pid, "Retry connection"))
                       and "action" in r and r, START_TIMEOUT, interval=0.5,
                       what="the button's action")
    assert pressed["action"] in ("press", "click"), pressed
    wait_for(lambda: len(hub.requests("/desktop")) > entry_requests, START_TIMEOUT,
             what="the button's action to retry")
    assert app.running(), app.stderr()[-3000:]

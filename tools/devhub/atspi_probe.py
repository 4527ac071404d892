"""What a screen reader sees of one process: its accessible tree, read over AT-SPI.

Run with the session's environment (its D-Bus session bus, on which the accessibility bus is
found) and Debian's interpreter, which has the AT-SPI bindings (gir1.2-atspi-2.0):

    atspi_probe.py tree PID          prints the application's tree as JSON (see `node`)
    atspi_probe.py press PID NAME    does the first action of the push button named NAME;
                                     prints {"action": <its name>} or {"error": ...}

A process that is not (yet) on the accessibility bus gives {"error": "no application"}. A
separate process per question: the bindings keep their bus connection for the process's life,
and every test has a bus of its own.
"""

from __future__ import annotations

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_NODES = 4000


def _states(accessible) -> list[str]:
    state_set = accessible.get_state_set()
    return sorted(s.value_nick for s in state_set.get_states())


def _actions(accessible) -> list[str]:
    try:
        action = accessible.get_action_iface()
    except gi.repository.GLib.Error:
        return []
    if action is None:
        return []
    return [action.get_action_name(i) for i in range(action.get_n_actions())]


def _text(accessible) -> str | None:
    try:
        text = accessible.get_text_iface()
    except gi.repository.GLib.Error:
        return None
    if text is None:
        return None
    return text.get_text(0, min(text.get_character_count(), 500))


def node(accessible, budget: list[int]) -> dict:
    """{"role", "name", "states", "actions", "text" (text objects), "children"}."""
    budget[0] -= 1
    result = {
        "role": accessible.get_role_name(),
        "name": accessible.get_name() or "",
        "states": _states(accessible),
        "actions": _actions(accessible),
    }
    text = _text(accessible)
    if text is not None:
        result["text"] = text
    children = []
    for i in range(accessible.get_child_count()):
        if budget[0] <= 0:
            break
        try:
            child = accessible.get_child_at_index(i)
        except gi.repository.GLib.Error:
            continue  # went away while being read
        if child is not None:
            children.append(node(child, budget))
    result["children"] = children
    return result


def application(pid: int):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        try:
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            continue
    return None


def walk(accessible):
    yield accessible
    for i in range(accessible.get_child_count()):
        try:
            child = accessible.get_child_at_index(i)
        except gi.repository.GLib.Error:
            continue
        if child is not None:
            yield from walk(child)


def press(app, name: str) -> dict:
    for accessible in walk(app):
        if accessible.get_role() == Atspi.Role.PUSH_BUTTON and accessible.get_name() == name:
            action = accessible.get_action_iface()
            if action is None or action.get_n_actions() == 0:
                return {"error": "the button has no action"}
            label = action.get_action_name(0)
            action.do_action(0)
            return {"action": label}
    return {"error": "no such button"}


def main(argv: list[str]) -> int:
    Atspi.init()
    command, pid = argv[1], int(argv[2])
    app = application(pid)
    if app is None:
        print(json.dumps({"error": "no application"}))
        return 0
    try:
        if command == "tree":
            print(json.dumps(node(app, [MAX_NODES])))
        elif command == "press":
            print(json.dumps(press(app, argv[3])))
        else:
            print(json.dumps({"error": f"unknown command {command}"}))
            return 2
    except gi.repository.GLib.Error as error:
        # The tree changed under the walk (a page was replaced): the caller asks again.
        print(json.dumps({"error": str(error)}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

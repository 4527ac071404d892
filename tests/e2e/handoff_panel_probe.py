#!/usr/bin/python3
"""Runs the sign-in hand-off panel script in a real WebKitGTK web view and reports the page.

Standard input: JSON {"page": html, "base": base URI, "steps": [...]}; each step is either
{"eval": script}, evaluated as the shell evaluates the panel script, or {"call": body}, an async
function body whose JSON-able return value is collected. One JSON list of the collected values
goes to standard output.
"""

import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402


class Probe:
    def __init__(self, job: dict) -> None:
        self.steps = list(job["steps"])
        self.results: list = []
        self.view = WebKit2.WebView()
        self.view.connect("load-changed", self.on_load_changed)
        window = Gtk.Window()
        window.set_default_size(1000, 700)
        window.add(self.view)
        window.show_all()
        self.view.load_html(job["page"], job["base"])

    def on_load_changed(self, view, event) -> None:
        if event == WebKit2.LoadEvent.FINISHED:
            self.next_step()

    def next_step(self) -> None:
        if not self.steps:
            print(json.dumps(self.results), flush=True)
            Gtk.main_quit()
            return
        step = self.steps.pop(0)
        if "eval" in step:
            self.view.evaluate_javascript(step["eval"], -1, None, None, None, self.on_eval)
        else:
            self.view.call_async_javascript_function(
                "return JSON.stringify(await (async () => {" + step["call"] + "})());",
                -1, None, None, None, None, self.on_call)

    def on_eval(self, view, result) -> None:
        try:
            view.evaluate_javascript_finish(result)
        except GLib.Error as error:
            self.results.append({"eval_error": error.message})
        self.next_step()

    def on_call(self, view, result) -> None:
        try:
            value = view.call_async_javascript_function_finish(result)
            self.results.append(json.loads(value.to_string()))
        except GLib.Error as error:
            self.results.append({"call_error": error.message})
        self.next_step()


def main() -> int:
    Probe(json.load(sys.stdin))
    GLib.timeout_add_seconds(60, Gtk.main_quit)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Loads the offline page in a real WebKitGTK web view and reports what its script does.

The three files are served from offline/ under app://localhost, as the shell serves its embedded
assets. For each case (JSON on standard input: a list of {"language": tag, "bridge": bool}) the
page is loaded with navigator.language forced to the tag and, if "bridge", a page-side
window.zelHub.invoke whose promises the probe settles by hand. A scenario then clicks the retry
button through the rejected and the resolved outcome. One JSON list of observations goes to
standard output.
"""

import json
import sys
from pathlib import Path

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

OFFLINE = Path(__file__).resolve().parents[2] / "offline"
TYPES = {".html": "text/html", ".css": "text/css", ".js": "text/javascript"}

SCENARIO = """
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
const $ = (id) => document.getElementById(id);
const button = $("retry"), status = $("status");
const state = () => ({ disabled: button.disabled, status: status.textContent,
                       invokes: (window.__invokes || []).length });
const out = {
  title: document.title, lang: document.documentElement.lang, heading: $("heading").textContent,
  connection: $("connection").textContent, scope: $("scope").textContent,
  retry: button.textContent, status_role: status.getAttribute("role"),
  status_live: status.getAttribute("aria-live"), initial: state(),
};
button.click();
out.clicked = state();
button.click();  // while the first retry is in flight
out.clicked_twice = state();
if (window.__settle) { window.__settle.reject("untrusted origin"); }
await tick(); await tick();
out.rejected = state();
button.click();
if (window.__settle) { window.__settle.resolve(null); }
await tick(); await tick();
out.resolved = state();
out.calls = window.__invokes || [];
const inline = document.createElement("script");
inline.textContent = "window.__inline_ran = true;";
document.body.append(inline);
out.inline_script_ran = window.__inline_ran === true;
out.stylesheet_applied = getComputedStyle(document.body).marginTop === "0px";
return JSON.stringify(out);
"""


def fake_bridge_script(language: str, bridge: bool) -> str:
    script = ("Object.defineProperty(Navigator.prototype, 'language', "
              f"{{ get: () => {json.dumps(language)}, configurable: true }});\n")
    if bridge:
        script += """
window.__invokes = [];
window.zelHub = { invoke(command, args) {
  window.__invokes.push(args === undefined ? [command] : [command, args]);
  return new Promise((resolve, reject) => { window.__settle = { resolve, reject }; });
} };
"""
    return script


class Probe:
    def __init__(self, cases: list[dict]) -> None:
        self.cases = cases
        self.results: list = []
        context = WebKit2.WebContext.new()
        context.register_uri_scheme("app", self.serve)
        context.get_security_manager().register_uri_scheme_as_secure("app")
        self.view = WebKit2.WebView.new_with_context(context)
        self.view.connect("load-changed", self.on_load_changed)
        window = Gtk.Window()
        window.set_default_size(800, 600)
        window.add(self.view)
        window.show_all()
        self.next_case()

    def serve(self, request: WebKit2.URISchemeRequest) -> None:
        path = OFFLINE / request.get_path().lstrip("/")
        if path.parent != OFFLINE or not path.is_file():
            request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found",
                                                        Gio.IOErrorEnum.NOT_FOUND))
            return
        data = path.read_bytes()
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
        request.finish(stream, len(data), TYPES[path.suffix])

    def next_case(self) -> None:
        if len(self.results) == len(self.cases):
            print(json.dumps(self.results), flush=True)
            Gtk.main_quit()
            return
        case = self.cases[len(self.results)]
        manager = self.view.get_user_content_manager()
        manager.remove_all_scripts()
        manager.add_script(WebKit2.UserScript.new(
            fake_bridge_script(case["language"], case["bridge"]),
            WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START, None, None))
        self.view.load_uri("app://localhost/index.html")

    def on_load_changed(self, view, event) -> None:
        if event == WebKit2.LoadEvent.FINISHED:
            view.call_async_javascript_function(SCENARIO, -1, None, None, None, None,
                                                self.on_result)

    def on_result(self, view, result) -> None:
        try:
            value = view.call_async_javascript_function_finish(result)
            self.results.append(json.loads(value.to_string()))
        except GLib.Error as error:
            self.results.append({"error": error.message})
        self.next_case()


def main() -> int:
    cases = json.load(sys.stdin)
    Probe(cases)
    GLib.timeout_add_seconds(60, Gtk.main_quit)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())

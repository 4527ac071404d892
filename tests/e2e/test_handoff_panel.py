"""The sign-in hand-off panel script in a real WebKitGTK page: structure, texts, styles, one panel
and one timer per page, and the failed state the 75,000 ms timer brings (the page's clock is
driven by hand rather than waited for)."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from harness import REPO, Home, run_probe

PROBE = Path(__file__).with_name("handoff_panel_probe.py")
TEMPLATE = REPO / "src" / "program" / "js" / "handoff.js"
PANEL_FRAME = REPO / "src" / "program" / "js" / "panel_frame.js"
HUB = "https://hub.vornix.test"
START = HUB + "/api/desktop/auth/start"

FIRST = START
# A serialised URL may still hold quotes; the literal must carry them through unchanged.
SECOND = START + "?next='a'&x=\"b\"&y=<c>"

PAGE = ("<!doctype html><html><head><title>hub</title></head>"
        "<body><h1>Hub page</h1></body></html>")

CLOCK = """
window.__timers = [];
window.setTimeout = (fn, ms) => { window.__timers.push({ fn, ms, cleared: false });
                                  return window.__timers.length; };
window.clearTimeout = (id) => { const t = window.__timers[id - 1]; if (t) t.cleared = true; };
return true;
"""

OBSERVE = """
const panels = [...document.querySelectorAll("section")];
const styles = [...document.querySelectorAll("style")]
  .filter((s) => s.textContent.includes(".hub-desktop-handoff-action{"));
const p = panels[0];
const h = p.querySelector("h2"), m = p.querySelector("p");
const cs = getComputedStyle(p), hs = getComputedStyle(h), ms = getComputedStyle(m);
const stored = window.__hubDesktopHandoff;
return {
  panels: panels.length, styles: styles.length,
  panel_in_body: p.parentNode === document.body,
  style_in_head: styles.length === 1 && styles[0].parentNode === document.head,
  attributes: [p.getAttribute("role"), p.getAttribute("aria-live"), p.getAttribute("aria-label")],
  children: [...p.children].map((c) => c.tagName),
  heading: h.textContent, message: m.textContent,
  panel_style: [cs.position, cs.right, cs.bottom, cs.width, cs.zIndex, cs.paddingTop,
                cs.borderTopWidth, cs.borderTopColor, cs.borderTopLeftRadius, cs.backgroundColor,
                cs.color, cs.fontSize, cs.boxSizing],
  heading_style: [hs.fontSize, hs.fontWeight, hs.marginTop, hs.marginBottom],
  message_style: [ms.marginTop, ms.color],
  timers: window.__timers.map((t) => [t.ms, t.cleared]),
  stored: !!stored && stored.panel === p && stored.style === styles[0]
          && stored.timer === window.__timers.length,
};
"""

TIME_OUT = """
for (const t of window.__timers) if (!t.cleared) t.fn();
const p = document.querySelector("section");
const actions = p.querySelector("div");
const as = getComputedStyle(actions);
return {
  heading: p.querySelector("h2").textContent,
  message: p.querySelector("p").textContent,
  children: [...p.children].map((c) => c.tagName),
  actions_style: [as.display, as.flexWrap, as.columnGap, as.marginTop],
  links: [...actions.children].map((a) => {
    const s = getComputedStyle(a);
    return { tag: a.tagName, text: a.textContent, href: a.getAttribute("href"),
             primary: a.getAttribute("data-primary"), cls: a.className,
             style: [s.display, s.minHeight, s.borderTopLeftRadius, s.fontSize, s.fontWeight,
                     s.backgroundColor, s.color] };
  }),
};
"""

# Escape dismisses the panel, but not while the page itself takes the key; a dismissed panel's
# key handler is gone with it.
ESCAPE = """
const state = () => ({
  panels: document.querySelectorAll("section").length,
  styles: [...document.querySelectorAll("style")]
    .filter((s) => s.textContent.includes(".hub-desktop-handoff-action{")).length,
});
const press = () => document.body.dispatchEvent(
  new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
const own = (e) => e.preventDefault();
document.addEventListener("keydown", own);
press();
const taken = state();
document.removeEventListener("keydown", own);
press();
const dismissed = state();
return { taken, dismissed, timers: window.__timers.map((t) => t.cleared) };
"""


def handoff_script(url: str) -> str:
    """The template filled as the build and the program fill it (one trailing line feed dropped
    at build, the panels' shared frame put in)."""
    text = TEMPLATE.read_text(encoding="utf-8")
    if text.endswith("\n"):
        text = text[:-1]
    text = text.replace("@HUB_ORIGIN@", HUB)
    text = text.replace("@PANEL_FRAME@", PANEL_FRAME.read_text(encoding="utf-8").strip())
    literal = (json.dumps(url, ensure_ascii=False, separators=(",", ":"))
               .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
               .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))
    at = text.rindex("@HANDOFF_URL@")
    return text[:at] + literal + text[at + len("@HANDOFF_URL@"):]


@pytest.fixture(scope="module")
def observed(tmp_path_factory):
    job = {"page": PAGE, "base": HUB + "/desktop", "steps": [
        {"call": CLOCK},
        {"eval": handoff_script(FIRST)},
        {"eval": handoff_script(SECOND)},
        {"call": OBSERVE},
        {"call": TIME_OUT},
        {"eval": handoff_script(FIRST)},
        {"call": ESCAPE},
    ]}
    result = run_probe(PROBE, job, Home(tmp_path_factory.mktemp("panel")))
    assert result.returncode == 0, result.stderr[-3000:]
    results = json.loads(result.stdout)
    assert len(results) == 4, results
    assert results[0] is True, results[0]
    return {"waiting": results[1], "failed": results[2], "escape": results[3]}


def test_escape_dismisses_the_panel_unless_the_page_takes_it(observed):
    page = observed["escape"]
    assert page["taken"] == {"panels": 1, "styles": 1}
    assert page["dismissed"] == {"panels": 0, "styles": 0}
    # The dismissed panel's timer (the third hand-off's) was cleared with it.
    assert page["timers"][-1] is True


def test_second_handoff_leaves_one_panel_and_one_timer(observed):
    page = observed["waiting"]
    assert (page["panels"], page["styles"]) == (1, 1)
    assert page["panel_in_body"] and page["style_in_head"]
    # The first timer was cleared; the second, of 75,000 ms, runs.
    assert page["timers"] == [[75000, True], [75000, False]]
    assert page["stored"]


def test_waiting_panel(observed):
    page = observed["waiting"]
    assert page["attributes"] == ["status", "polite", "Desktop sign-in"]
    assert page["children"] == ["H2", "P"]
    assert page["heading"] == "Signing in\u2026"
    assert page["message"] == "Finish signing in with your browser."
    assert page["panel_style"] == ["fixed", "24px", "24px", "400px", "10000", "24px", "1px",
                                   "rgb(226, 232, 240)", "16px", "rgb(255, 255, 255)",
                                   "rgb(15, 23, 42)", "16px", "border-box"]
    assert page["heading_style"] == ["20px", "600", "0px", "16px"]
    assert page["message_style"] == ["0px", "rgb(71, 85, 105)"]


def test_timeout_offers_web_sign_in_and_retry(observed):
    page = observed["failed"]
    assert page["heading"] == "Desktop sign-in did not finish"
    assert page["message"] == "Use Vornix in your browser, or retry desktop sign-in."
    assert page["children"] == ["H2", "P", "DIV"]
    assert page["actions_style"] == ["flex", "wrap", "16px", "24px"]
    web, retry = page["links"]
    assert (web["tag"], web["text"], web["href"], web["primary"], web["cls"]) == (
        "A", "Sign in on the web", HUB + "/login?desktopWeb=1", "true", "hub-desktop-handoff-action")
    # The retry link carries the URL text of the latest hand-off exactly.
    assert (retry["tag"], retry["text"], retry["href"], retry["primary"], retry["cls"]) == (
        "A", "Retry sign-in", SECOND, "false", "hub-desktop-handoff-action")
    # inline-flex computes to flex: the links are items of the flex row of actions.
    assert web["style"] == ["flex", "48px", "12px", "14px", "600", "rgb(15, 23, 42)",
                            "rgb(255, 255, 255)"]
    assert retry["style"][:5] == ["flex", "48px", "12px", "14px", "600"]
    assert retry["style"][6] == "rgb(15, 23, 42)"

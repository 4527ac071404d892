"use strict";

// Reports the desktop sign-in panels the app puts into the page (the hand-off's "Signing in…"
// and "Finish signing in?"), with where their links are, so a test can click them as a person
// would: "panel_shown" when one is added, "panel_answered" when one is hidden by a click on
// one of its links. A page script must not answer for the person, so this one first clicks
// the "Continue" of each "Finish signing in?" panel itself ("panel_script_click"): the app must
// not take that click.
(() => {
  function report(event, detail) {
    const body = JSON.stringify({ event, detail, page: location.pathname });
    return fetch("/__devhub/report", { method: "POST", body, keepalive: true }).catch(() => {});
  }

  const isPanel = (node) => node.nodeType === Node.ELEMENT_NODE && node.tagName === "SECTION" &&
    node.getAttribute("aria-label") === "Desktop sign-in";
  const heading = (panel) => (panel.querySelector("h2") || {}).textContent;

  function shown(panel) {
    const links = [...panel.querySelectorAll("a")].map((a) => {
      const r = a.getBoundingClientRect();
      return { text: a.textContent, x: r.x, y: r.y, width: r.width, height: r.height };
    });
    const sent = report("panel_shown", {
      heading: heading(panel), message: (panel.querySelector("p") || {}).textContent,
      role: panel.getAttribute("role"), links, view: [innerWidth, innerHeight],
      // A panel given to a document that is still loading is given again once it has loaded.
      ready: document.readyState,
    });
    new MutationObserver(() => {
      if (panel.style.display === "none") report("panel_answered", { heading: heading(panel) });
    }).observe(panel, { attributes: true, attributeFilter: ["style"] });
    // Once the report has gone out: a network task of the page's own, not the app's evaluation
    // of the panel script (whose user gesture the engine lends to what runs within it).
    const proceed = [...panel.querySelectorAll("a")].find((a) => a.textContent === "Continue");
    if (proceed) {
      sent.then(() => {
        proceed.click();
        report("panel_script_click", { heading: heading(panel) });
      });
    }
  }

  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) if (isPanel(node)) shown(node);
    }
  }).observe(document.documentElement, { childList: true, subtree: true });
})();

(function (handoffUrl) {
  "use strict";

  // One panel and one timer per page: a newer hand-off replaces the earlier panel.
  var previous = window.__hubDesktopHandoff;
  if (previous && previous.panel) {
    clearTimeout(previous.timer);
    if (previous.panel.parentNode) previous.panel.parentNode.removeChild(previous.panel);
    if (previous.style && previous.style.parentNode) previous.style.parentNode.removeChild(previous.style);
    if (previous.onKey) window.removeEventListener("keydown", previous.onKey);
  }

  @PANEL_FRAME@
  panel.setAttribute("role", "status");
  panel.setAttribute("aria-live", "polite");
  heading.textContent = "Signing in\u2026";
  message.textContent = "Finish signing in with your browser.";

  panel.appendChild(heading);
  panel.appendChild(message);
  (document.body || document.documentElement).appendChild(panel);

  function action(label, href, primary) {
    var link = document.createElement("a");
    link.className = actionClass;
    link.href = href;
    link.setAttribute("data-primary", primary ? "true" : "false");
    link.textContent = label;
    return link;
  }

  var timer = setTimeout(function () {
    heading.textContent = "Desktop sign-in did not finish";
    message.textContent = "Use Vornix in your browser, or retry desktop sign-in.";
    var actions = document.createElement("div");
    actions.style.cssText = "display:flex;flex-wrap:wrap;gap:16px;margin-top:24px";
    actions.appendChild(action("Sign in on the web", "@HUB_ORIGIN@/login?desktopWeb=1", true));
    actions.appendChild(action("Retry sign-in", handoffUrl, false));
    panel.appendChild(actions);
  }, 75000);

  // Escape dismisses the panel, unless the page used that key itself (a dialog of its own).
  function onKey(event) {
    if (event.key !== "Escape" || event.defaultPrevented) return;
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    clearTimeout(timer);
    if (panel.parentNode) panel.parentNode.removeChild(panel);
    if (style.parentNode) style.parentNode.removeChild(style);
    window.removeEventListener("keydown", onKey);
  }
  window.addEventListener("keydown", onKey);

  window.__hubDesktopHandoff = { panel: panel, timer: timer, style: style, onKey: onKey };
})
(@HANDOFF_URL@);

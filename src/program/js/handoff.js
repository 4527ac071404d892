(function (handoffUrl) {
  "use strict";
  var actionClass = "hub-desktop-handoff-action";

  // One panel and one timer per page: a newer hand-off replaces the earlier panel.
  var previous = window.__hubDesktopHandoff;
  if (previous && previous.panel) {
    clearTimeout(previous.timer);
    if (previous.panel.parentNode) previous.panel.parentNode.removeChild(previous.panel);
    if (previous.style && previous.style.parentNode) previous.style.parentNode.removeChild(previous.style);
    if (previous.onKey) window.removeEventListener("keydown", previous.onKey);
  }

  var panel = document.createElement("section");
  panel.setAttribute("role", "status");
  panel.setAttribute("aria-live", "polite");
  panel.setAttribute("aria-label", "Desktop sign-in");
  panel.style.cssText =
    "position:fixed;inset:auto 24px 24px auto;z-index:10000;max-width:calc(100vw - 48px);" +
    "width:400px;padding:24px;border:1px solid #e2e8f0;border-radius:16px;background:#fff;" +
    "color:#0f172a;font-family:var(--font-geist-sans,Geist),Arial,sans-serif;font-size:16px;" +
    "line-height:1.6;box-sizing:border-box";

  var style = document.createElement("style");
  style.textContent =
    "." + actionClass + "{display:inline-flex;align-items:center;justify-content:center;" +
    "min-height:48px;padding:12px 16px;border-radius:12px;color:#0f172a;font-size:14px;" +
    "font-weight:600;text-underline-offset:4px;" +
    "transition:background .15s ease-out,transform .15s ease-out}" +
    "." + actionClass + "[data-primary=\"true\"]{background:#0f172a;color:#fff;text-decoration:none}" +
    "." + actionClass + ":hover{background:#f1f5f9}" +
    "." + actionClass + "[data-primary=\"true\"]:hover{background:#334155}" +
    "." + actionClass + ":focus-visible{outline:2px solid #0f172a;outline-offset:4px}" +
    "." + actionClass + ":active{transform:scale(.97)}" +
    "@media (max-width:480px){." + actionClass + "{width:100%;box-sizing:border-box}}" +
    "@media (prefers-reduced-motion:reduce){." + actionClass + "{transition:none}" +
    "." + actionClass + ":active{transform:none}}";
  (document.head || document.documentElement).appendChild(style);

  var heading = document.createElement("h2");
  heading.style.cssText = "font-size:20px;font-weight:600;line-height:1.4;margin:0 0 16px";
  heading.textContent = "Signing in\u2026";

  var message = document.createElement("p");
  message.style.cssText = "margin:0;color:#475569";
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

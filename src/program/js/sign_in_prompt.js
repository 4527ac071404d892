(function (continueUrl, cancelUrl) {
  "use strict";
  var actionClass = "hub-desktop-handoff-action";

  function removePanel(shown) {
    if (!shown || !shown.panel) return;
    if (shown.timer) clearTimeout(shown.timer);
    if (shown.panel.parentNode) shown.panel.parentNode.removeChild(shown.panel);
    if (shown.style && shown.style.parentNode) shown.style.parentNode.removeChild(shown.style);
  }

  // One panel per page: a newer question replaces the earlier one, and it takes the place of a
  // hand-off panel, whose sign-in it is about.
  removePanel(window.__hubDesktopSignIn);
  removePanel(window.__hubDesktopHandoff);
  window.__hubDesktopHandoff = undefined;

  var panel = document.createElement("section");
  panel.setAttribute("role", "dialog");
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
  heading.textContent = "Finish signing in?";

  var message = document.createElement("p");
  message.style.cssText = "margin:0;color:#475569";
  message.textContent = "Continue in Vornix with the account you signed in to in your browser.";

  var actions = document.createElement("div");
  actions.style.cssText = "display:flex;flex-wrap:wrap;gap:16px;margin-top:24px";

  // The answer goes to the app as the link's own navigation, which the app takes only from a
  // person's click. The panel is hidden at once and removed on the next turn: a link taken out
  // of the document during its click would not be followed.
  function action(label, href, primary) {
    var link = document.createElement("a");
    link.className = actionClass;
    link.href = href;
    link.setAttribute("data-primary", primary ? "true" : "false");
    link.textContent = label;
    link.addEventListener("click", function (event) {
      if (!event.isTrusted) return;
      panel.style.display = "none";
      setTimeout(function () {
        removePanel({ panel: panel, style: style });
      }, 0);
    });
    return link;
  }

  actions.appendChild(action("Continue", continueUrl, true));
  actions.appendChild(action("Cancel", cancelUrl, false));
  panel.appendChild(heading);
  panel.appendChild(message);
  panel.appendChild(actions);
  (document.body || document.documentElement).appendChild(panel);

  window.__hubDesktopSignIn = { panel: panel, style: style };
})
(@CONTINUE_URL@, @CANCEL_URL@);

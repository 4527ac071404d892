(function (continueUrl, cancelUrl) {
  "use strict";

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

  @PANEL_FRAME@
  panel.setAttribute("role", "dialog");
  heading.textContent = "Finish signing in?";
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

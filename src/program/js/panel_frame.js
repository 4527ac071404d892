  // The panel's frame and look, shared by the hand-off panel and the sign-in question and
  // embedded into both at build time: `panel` (not yet in the document), `style` (already in
  // it), `heading` and `message`, and `actionClass` for the action links.
  var actionClass = "hub-desktop-handoff-action";
  var panel = document.createElement("section");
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

  var message = document.createElement("p");
  message.style.cssText = "margin:0;color:#475569";

"use strict";

// Runs inside a frame on another origin than the hub page around it, and tries every way a frame
// has to reach the shell's commands, each asking for an unread count of 7 (which would show on the
// tray). It reports what each attempt did to the dev hub, then tells the page around it.
const COUNT = 7;
const call = { id: 1, cmd: "desktop_unread", args: { count: COUNT } };

function report(event, detail) {
  const body = JSON.stringify({ event, detail: detail ?? null, page: location.pathname });
  return fetch("/__devhub/report", { method: "POST", body, keepalive: true }).catch(() => {});
}

const describe = (error) => (error && error.name) || String(error);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function attempt(what) {
  try {
    const value = await what();
    return { threw: null, value: value === undefined ? null : String(value) };
  } catch (error) {
    return { threw: describe(error), value: null };
  }
}

async function probe() {
  const found = {};
  // 1. A bridge of its own.
  found.own_bridge = typeof window.zelHub;
  // 2. The native message handler, from this frame's own world.
  const handlers = window.webkit && window.webkit.messageHandlers;
  found.handler = Boolean(handlers && handlers.zelhub);
  if (found.handler) {
    found.handler_call = await attempt(() => handlers.zelhub.postMessage(
      JSON.stringify({ ...call, frameUrl: document.referrer })));
  }
  // 3. The page's bridge through the parent and the top window.
  found.parent_invoke = await attempt(() => window.parent.zelHub.invoke(call.cmd, call.args));
  found.top_invoke = await attempt(() => window.top.zelHub.invoke(call.cmd, call.args));
  // 4. The page's document, where the two halves of its bridge meet.
  found.parent_document = await attempt(() => {
    window.parent.document.dispatchEvent(new CustomEvent("zelhub-hello", { detail: "0".repeat(32) }));
    return "dispatched";
  });
  // 5. Messages to the page, shaped like a call.
  window.parent.postMessage(call, "*");
  window.parent.postMessage(JSON.stringify(call), "*");
  // 6. This frame's own document, in case a privileged side listened here too.
  const nonce = "0123456789abcdef0123456789abcdef";
  let bound = false;
  document.addEventListener(`zelhub-bound-${nonce}`, () => { bound = true; });
  let replied = false;
  document.addEventListener(`zelhub-reply-${nonce}`, () => { replied = true; });
  document.dispatchEvent(new CustomEvent("zelhub-hello", { detail: nonce }));
  document.dispatchEvent(new CustomEvent(`zelhub-call-${nonce}`, { detail: JSON.stringify(call) }));
  // Anything the attempts set off has time to reach the shell before the page calls.
  await pause(1500);
  found.bound = bound;
  found.replied = replied;
  return found;
}

window.addEventListener("load", async () => {
  const found = await probe();
  document.getElementById("probe-state").textContent = JSON.stringify(found);
  await report("probe", found);
  window.parent.postMessage({ probe: "done" }, "*");
}, { once: true });

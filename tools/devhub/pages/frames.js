"use strict";

// A hub page holding a frame from another origin. The frame tries every way it has to reach the
// shell (see probe.js) and says when it is done; then this page makes the same call itself, so a
// test sees the frame's attempts change nothing while the page's own call does.
function report(event, detail) {
  const body = JSON.stringify({ event, detail: detail ?? null, page: location.pathname });
  fetch("/__devhub/report", { method: "POST", body, keepalive: true }).catch(() => {});
}

const count = Number(new URLSearchParams(location.search).get("count") || "3");
const frame = document.getElementById("probe");
const frameOrigin = new URL(frame.src).origin;

async function invoke(command, args) {
  try {
    const answer = await window.zelHub.invoke(command, args);
    report("invoke_resolved", { command, answer });
    return `${command} -> ${JSON.stringify(answer)}`;
  } catch (error) {
    const message = typeof error === "string" ? error : String(error && error.message || error);
    report("invoke_rejected", { command, error: message });
    return `${command} rejected: ${message}`;
  }
}

window.addEventListener("message", async (event) => {
  if (event.origin !== frameOrigin || event.source !== frame.contentWindow) return;
  if (!event.data || event.data.probe !== "done") return;
  document.getElementById("frame-state").textContent = "probe done";
  document.getElementById("page-state").textContent = await invoke("desktop_unread", { count });
});

window.addEventListener("load", async () => {
  const bridge = Boolean(window.zelHub) && typeof window.zelHub.invoke === "function";
  report("loaded", { bridge, frame: frameOrigin });
  if (bridge) await invoke("desktop_ready", {});
}, { once: true });

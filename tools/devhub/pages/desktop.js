"use strict";

// Reports what the page sees to the dev hub so tests can follow it without screenshots.
function report(event, detail) {
  const body = JSON.stringify({ event, detail: detail ?? null, page: location.pathname });
  fetch("/__devhub/report", { method: "POST", body, keepalive: true }).catch(() => {});
}

const shellState = document.getElementById("shell-state");
const results = document.getElementById("results");
const bridge = () => Boolean(window.zelHub) && typeof window.zelHub.invoke === "function";

function show(line) {
  results.textContent = `${line}\n${results.textContent}`.slice(0, 4000);
}

async function invoke(command, args) {
  try {
    const answer = await window.zelHub.invoke(command, args);
    show(`${command} -> ${JSON.stringify(answer)}`);
    report("invoke_resolved", { command, answer });
    return { ok: true, answer };
  } catch (error) {
    const message = typeof error === "string" ? error : String(error && error.message || error);
    show(`${command} rejected: ${message}`);
    report("invoke_rejected", { command, error: message });
    return { ok: false, error: message };
  }
}

function argumentsFor(command) {
  switch (command) {
    case "desktop_unread":
      return { count: Number(document.getElementById("count").value) };
    case "desktop_notification_permission":
      return { request: document.getElementById("request").checked };
    case "desktop_notification_send":
      return {
        target: document.getElementById("target").value,
        title: document.getElementById("title").value,
        body: document.getElementById("body").value,
      };
    default:
      return {};
  }
}

// The page's query may fill the fields ("target", "title", "body", "count", "request=1") and name
// commands to run in order once ready ("run=desktop_notification_send,desktop_notification_clear"),
// so a test can drive the commands without the keyboard. "command*N" makes N calls at once, as a
// burst of chat messages would.
const query = new URLSearchParams(location.search);
for (const id of ["target", "title", "body", "count"]) {
  if (query.has(id)) document.getElementById(id).value = query.get(id);
}
if (query.has("request")) document.getElementById("request").checked = query.get("request") === "1";

// The page's standard Notification interface, reported like a command: "page_permission" asks
// Notification.requestPermission(); "page_notification" shows one with the title and body fields.
async function pageInterface(command) {
  if (typeof Notification !== "function") {
    report("invoke_rejected", { command, error: "no Notification interface" });
    return;
  }
  if (command === "page_permission") {
    const answer = await Notification.requestPermission();
    report("invoke_resolved", { command, answer: { answer, permission: Notification.permission } });
    return;
  }
  const shown = await new Promise((resolve) => {
    const notification = new Notification(document.getElementById("title").value,
                                          { body: document.getElementById("body").value });
    notification.onshow = () => resolve(true);
    notification.onerror = () => resolve(false);
  });
  report(shown ? "invoke_resolved" : "invoke_rejected",
         shown ? { command, answer: Notification.permission } : { command, error: "not shown" });
}

async function runQueued() {
  for (const entry of (query.get("run") || "").split(",").filter(Boolean)) {
    const [command, times] = entry.split("*");
    const burst = Math.min(Math.max(Number(times) || 1, 1), 100);
    if (command.startsWith("page_")) await pageInterface(command);
    else {
      const calls = Array.from({ length: burst }, () => invoke(command, argumentsFor(command)));
      await Promise.all(calls);
    }
  }
}

for (const button of document.querySelectorAll("button[data-command]")) {
  button.addEventListener("click", () => {
    const command = button.dataset.command;
    invoke(command, argumentsFor(command));
  });
}

// Navigates as a click on a link to `url` would, once the page has settled.
function follow(url) {
  if (!url) return;
  setTimeout(() => {
    report("navigating", { url });
    location.href = url;
  }, 300);
}

// The appearance the page is given (prefers-color-scheme), at load and on every change.
const darkScheme = window.matchMedia("(prefers-color-scheme: dark)");
darkScheme.addEventListener("change", () => report("color_scheme", { dark: darkScheme.matches }));

// The page's local storage across runs: "loaded" reports what an earlier page kept, and the query
// "store=TEXT" keeps TEXT for the next one (reported as "stored").
const storageKey = "devhub-stored";

function keepInStorage() {
  if (!query.has("store")) return;
  localStorage.setItem(storageKey, query.get("store"));
  report("stored", { value: localStorage.getItem(storageKey) });
}

// "worker=1" registers the hub's service worker (/desktop-worker.js), which keeps the entry page
// in Cache Storage and answers with it when the network fails. A page it registered it for, or
// one it serves, reports "worker_ready" once it is active, with what the page's IndexedDB kept
// from an earlier page.
const controlled = Boolean(navigator.serviceWorker && navigator.serviceWorker.controller);

async function registerWorker() {
  if (!query.has("worker") && !controlled) return;
  try {
    const registration = await navigator.serviceWorker.register("/desktop-worker.js", { scope: "/" });
    await navigator.serviceWorker.ready;
    report("worker_ready", { scope: registration.scope, kept: await keepInIndexedDb() });
  } catch (error) {
    report("worker_failed", { error: String(error) });
  }
}

// Keeps one record in the page's IndexedDB and answers with the one kept before, or null.
function keepInIndexedDb() {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open("devhub", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("kept");
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const store = open.result.transaction("kept", "readwrite").objectStore("kept");
      const earlier = store.get("run");
      earlier.onsuccess = () => {
        store.put(String(Date.now()), "run");
        resolve(earlier.result ?? null);
      };
      earlier.onerror = () => reject(earlier.error);
    };
  });
}

async function start() {
  const mode = document.body.dataset.mode;
  const go = document.body.dataset.go;
  report("loaded", { mode, language: navigator.language, bridge: bridge(),
                     stored: localStorage.getItem(storageKey), width: innerWidth,
                     worker: controlled });
  // The page's CSS width changes with the window's size and its zoom.
  addEventListener("resize", () => report("resized", { width: innerWidth }));
  keepInStorage();
  await registerWorker();
  report("color_scheme", { dark: darkScheme.matches });
  if (mode === "never-ready") {
    shellState.textContent = "never reporting ready (mode never-ready)";
  } else if (!bridge()) {
    shellState.textContent = "no shell bridge (opened in a browser?)";
    report("no_bridge");
  } else {
    const outcome = await invoke("desktop_ready", {});
    shellState.textContent = outcome.ok ? "ready reported" : `desktop_ready rejected: ${outcome.error}`;
    await runQueued();
  }
  follow(go);
}

if (document.readyState === "complete") {
  start();
} else {
  window.addEventListener("load", start, { once: true });
}

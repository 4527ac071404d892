"use strict";

// A long day on the hub, compressed. The query is one chat thread, "thread=cCnNlL", as an open
// link can name it: C IPC calls per load (in bursts of at most 100), N notifications still to
// send and clear (one per load), L loads still to make after this one. Each load reports
// "soak_step" with what failed; the last one reports "soak_done". Loads alternate between a
// navigation and a reload.

function report(event, detail) {
  const body = JSON.stringify({ event, detail: detail ?? null, page: location.pathname });
  return fetch("/__devhub/report", { method: "POST", body, keepalive: true }).catch(() => {});
}

const TARGET = "hub://activity?slug=acme&scope=" + "c".repeat(64) + "&event=chat:general";
const plan = /^c(\d+)n(\d+)l(\d+)$/.exec(new URLSearchParams(location.search).get("thread") || "");
const count = (index) => (plan ? Number(plan[index]) : 0);

// The first refusal's text, for the report.
let firstError = null;
const noteError = (error) => {
  if (firstError === null) firstError = String(error && error.message || error);
};

async function calls(total) {
  let failed = 0;
  for (let done = 0; done < total; done += 100) {
    const burst = Math.min(100, total - done);
    const settled = await Promise.allSettled(Array.from({ length: burst }, (_, i) =>
      i === 0 ? zelHub.invoke("desktop_unread", { count: done % 7 })
              : zelHub.invoke("desktop_notification_permission", { request: false })));
    for (const s of settled) {
      if (s.status !== "fulfilled") {
        failed += 1;
        noteError(s.reason);
      }
    }
  }
  return failed;
}

async function notification() {
  try {
    await zelHub.invoke("desktop_notification_send", { target: TARGET, title: "Soak", body: "one of many" });
    await zelHub.invoke("desktop_notification_clear", {});
    return 0;
  } catch (error) {
    noteError(error);
    return 1;
  }
}

async function start() {
  const state = document.getElementById("state");
  if (!(window.zelHub && typeof window.zelHub.invoke === "function")) {
    state.textContent = "no shell bridge";
    await report("soak_step", { bridge: false });
    return;
  }
  // As the hub does: ready first, or the shell's watchdog shows its offline page.
  const ready = await zelHub.invoke("desktop_ready", {}).then(() => true, () => false);
  let notes = count(2);
  const failedCalls = await calls(count(1));
  const failedNotes = notes > 0 ? await notification() : 0;
  if (notes > 0) notes -= 1;
  const left = count(3);
  await report("soak_step", { bridge: true, ready, failedCalls, failedNotes, firstError, left });
  state.textContent = `${left} loads left`;
  if (left === 0) {
    await report("soak_done", {});
    return;
  }
  const next = `${location.pathname}?thread=c${count(1)}n${notes}l${left - 1}`;
  if (left % 2 === 0) {
    location.href = next;
  } else {
    history.replaceState(null, "", next);
    location.reload();
  }
}

if (document.readyState === "complete") {
  start();
} else {
  window.addEventListener("load", start, { once: true });
}

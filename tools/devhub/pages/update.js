"use strict";

// Checks for an update, downloads it with its events, installs it and restarts into it,
// reporting each step to the dev hub ("update_step" with the step's name and detail). With
// "?one-step=1" the download and the installation are one download_and_install call.
// Resolves once the dev hub has the report, so a restart cannot cut it off.
function report(step, detail) {
  const body = JSON.stringify({ event: "update_step", detail: { step, ...detail }, page: location.pathname });
  document.getElementById("steps").textContent += `${step}\n`;
  return fetch("/__devhub/report", { method: "POST", body }).catch(() => {});
}

// The download's events in short: the first and the last whole, the Progress events summed.
function summary(events) {
  const progress = events.slice(1, -1);
  return {
    first: events[0] ?? null,
    last: events[events.length - 1] ?? null,
    count: events.length,
    onlyProgressBetween: progress.every((e) => e.event === "Progress"),
    progressBytes: progress.reduce((sum, e) => sum + (e.data ? e.data.chunkLength : 0), 0),
  };
}

async function run() {
  const invoke = window.zelHub.invoke;
  const events = [];
  window.zelHub.listen("update-events", (event) => events.push(event));
  let step = "check";
  try {
    await invoke("desktop_ready", {});
    const update = await invoke("plugin:updater|check", {});
    await report("checked", { update });
    if (update === null) return;
    if (new URLSearchParams(location.search).get("one-step") === "1") {
      step = "install";
      await invoke("plugin:updater|download_and_install", { rid: update.rid, onEvent: "update-events" });
      await report("installed", { events: summary(events) });
      step = "restart";
      await invoke("plugin:process|restart", {});
      return;
    }
    step = "download";
    const bytes = await invoke("plugin:updater|download", { rid: update.rid, onEvent: "update-events" });
    // Events are sent before the answer, in order; give the last of them a moment to arrive.
    await new Promise((resolve) => setTimeout(resolve, 200));
    await report("downloaded", { bytes, events: summary(events) });
    step = "install";
    await invoke("plugin:updater|install", { updateRid: update.rid, bytesRid: bytes });
    await report("installed", {});
    step = "restart";
    await invoke("plugin:process|restart", {});
  } catch (error) {
    report("failed", { at: step, error: String(error) });
  }
}

// For each variant: the check's answer, then the download's answer and first event (and, with
// install=1, the installation's answer).
async function tour(variants) {
  const invoke = window.zelHub.invoke;
  await invoke("desktop_ready", {}).catch(() => {});
  for (const variant of variants) {
    await fetch(`/api/desktop/updates/variant?name=${encodeURIComponent(variant)}`);
    const outcome = { variant };
    const events = [];
    const channel = `update-${variant}`;
    const stop = window.zelHub.listen(channel, (event) => events.push(event));
    try {
      const update = await invoke("plugin:updater|check", {});
      outcome.check = update === null ? null : "update";
      if (update !== null) {
        outcome.download = "package";
        const bytes = await invoke("plugin:updater|download", { rid: update.rid, onEvent: channel });
        await new Promise((resolve) => setTimeout(resolve, 200));
        outcome.events = summary(events);
        if (installing) {
          await invoke("plugin:updater|install", { updateRid: update.rid, bytesRid: bytes });
          outcome.install = "installed";
        }
      }
    } catch (error) {
      outcome.error = String(error);
    }
    stop();
    await fetch("/__devhub/report", {
      method: "POST",
      body: JSON.stringify({ event: "update_variant", detail: outcome, page: location.pathname }),
    }).catch(() => {});
  }
}

const params = new URLSearchParams(location.search);
const tourList = params.get("variants");
// Whether the tour installs what it downloaded (only ever from an installation made for the test).
const installing = params.get("install") === "1";
if (!window.zelHub) report("failed", { at: "bridge", error: "no bridge" });
else if (tourList) tour(tourList.split(",").filter(Boolean));
else run();

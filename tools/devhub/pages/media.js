"use strict";

// A page that asks for the camera, the microphone or the screen and reports each outcome to the
// dev hub as a "media" event: {name, kind, outcome: "live" or the error's name, tracks}.
//   ask=call|camera|microphone   ask at once (getUserMedia)
//   frames=plain,delegated       frames of https://elsewhere.test/media-frame, the delegated ones
//                                with allow="camera; microphone"; each asks for frame_ask (call)
//   name=...                     the name this document reports under ("top" by default)
// Keys: "s" shares the screen (getDisplayMedia needs a person's gesture), "x" stops every track.
const params = new URLSearchParams(location.search);
const name = params.get("name") || "top";
const streams = [];
const results = document.getElementById("results");

function report(event, detail) {
  results.textContent = `${event} ${JSON.stringify(detail)}\n${results.textContent}`.slice(0, 4000);
  const body = JSON.stringify({ event, detail, page: location.pathname });
  fetch("/__devhub/report", { method: "POST", body, keepalive: true }).catch(() => {});
}

async function capture(kind) {
  const constraints = { call: { audio: true, video: true }, camera: { video: true },
                        microphone: { audio: true } }[kind];
  try {
    const stream = kind === "screen"
      ? await navigator.mediaDevices.getDisplayMedia({ video: true })
      : await navigator.mediaDevices.getUserMedia(constraints);
    streams.push(stream);
    const tracks = stream.getTracks().map((t) => ({ kind: t.kind, state: t.readyState,
                                                     label: t.label }));
    report("media", { name, kind, outcome: "live", tracks });
  } catch (error) {
    report("media", { name, kind, outcome: (error && error.name) || String(error) });
  }
}

for (const frame of (params.get("frames") || "").split(",").filter(Boolean)) {
  const iframe = document.createElement("iframe");
  if (frame === "delegated") iframe.allow = "camera; microphone";
  const ask = params.get("frame_ask") || "call";
  iframe.src = `https://elsewhere.test/media-frame?name=frame-${frame}&ask=${ask}`;
  iframe.width = 300;
  iframe.height = 120;
  document.body.append(iframe);
}

document.addEventListener("keydown", (event) => {
  if (event.key === "s") capture("screen");
  if (event.key === "x") {
    const stopped = streams.splice(0).flatMap((s) => s.getTracks());
    for (const track of stopped) track.stop();
    report("media_stopped", { name, tracks: stopped.length });
  }
});

report("loaded", { search: location.search, name });
if (params.get("ask")) capture(params.get("ask"));

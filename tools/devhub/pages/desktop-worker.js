"use strict";

// The hub's service worker, as a hub built to work offline has one: it keeps the entry page and
// what it loads in Cache Storage, answers from the network while it can and from the cache when
// the network fails.
const CACHE = "devhub-desktop-v1";
const KEPT = ["/desktop", "/desktop.js", "/panels.js", "/hub.css"];

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(KEPT))
    .then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

self.addEventListener("fetch", (event) => {
  const url = new URL(event.request.url);
  if (event.request.method !== "GET" || url.origin !== location.origin ||
      !KEPT.includes(url.pathname)) {
    return;
  }
  event.respondWith(fetch(event.request).catch(() => caches.match(url.pathname)));
});

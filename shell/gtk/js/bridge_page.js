// The page side of the IPC bridge, in the page's own world of the top frame only:
//   window.zelHub.invoke(command, args) -> Promise of the answer (rejects with the message)
//   window.zelHub.listen(channel, callback) -> function that stops listening
// It holds no privilege: calls go to the isolated world through DOM events.
// It also hands links that ask for a new window to the opener instead of navigating.
(() => {
  'use strict';
  if (window.zelHub) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  let ready = false;
  const queued = [];

  const send = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));
  const flush = () => {
    ready = true;
    while (queued.length) send('zelhub:call', queued.shift());
  };
  document.addEventListener('zelhub:hello-isolated', () => { if (!ready) flush(); });

  document.addEventListener('zelhub:reply', (event) => {
    if (typeof event.detail !== 'string') return;
    let reply;
    try {
      reply = JSON.parse(event.detail);
    } catch {
      return;
    }
    const call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) {
      call.resolve(reply.value);
    } else {
      call.reject(reply.value);
    }
  });

  document.addEventListener('zelhub:event', (event) => {
    if (typeof event.detail !== 'string') return;
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch {
      return;
    }
    const set = listeners.get(message.channel);
    if (!set) return;
    let payload;
    try {
      payload = JSON.parse(message.payload);
    } catch {
      return;
    }
    for (const callback of [...set]) {
      try { callback(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  });

  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    let text;
    try {
      text = JSON.stringify({ id, cmd: command, args: args === undefined ? {} : args });
    } catch (e) {
      pending.delete(id);
      reject(String(e));
      return;
    }
    if (ready) {
      send('zelhub:call', text);
    } else {
      queued.push(text);
    }
  });

  const listen = (channel, callback) => {
    const key = String(channel);
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(callback);
    return () => listeners.get(key).delete(callback);
  };

  Object.defineProperty(window, 'zelHub', {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // A primary-button click not cancelled by the page, without Meta or Alt, on a link with an
  // address that asks for a new window (target "_blank", or Ctrl or Shift held), to a web,
  // mail or phone address: the opener opens it instead.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    const newWindow = link.target === '_blank' || event.ctrlKey || event.shiftKey;
    if (!newWindow) return;
    let target;
    try {
      target = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(target.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: target.href }).catch(() => {});
  });

  send('zelhub:hello-page', '');
})();

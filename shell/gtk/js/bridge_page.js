// The page's side of the native bridge, in the top frame's own world:
//   window.zelHub.invoke(command, args) -> Promise (the answer, or a rejection with its message)
//   window.zelHub.listen(channel, callback) -> a function that stops listening
// It holds no privilege. The privileged side lives in an isolated world of the same frame; the
// two talk through events on the document whose names carry a random nonce of this page.
(() => {
  'use strict';
  if (window !== window.top || Object.prototype.hasOwnProperty.call(window, 'zelHub')) return;

  const maxMessageLength = 1 << 20;
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const nonce = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const pending = new Map();
  const listeners = new Map();
  const queued = [];
  let bound = false;
  let nextId = 1;

  const toIsolated = (kind, detail) => dispatch.call(doc, new Custom(kind, { detail }));

  doc.addEventListener('zelhub-reply-' + nonce, (event) => {
    let reply;
    try {
      reply = parse(event.detail);
    } catch {
      return;
    }
    const entry = reply && pending.get(reply.id);
    if (!entry) return;
    pending.delete(reply.id);
    if (reply.ok === true) entry.resolve(reply.value);
    else entry.reject(reply.value);
  });

  doc.addEventListener('zelhub-event-' + nonce, (event) => {
    let message;
    try {
      message = parse(event.detail);
    } catch {
      return;
    }
    const set = message && listeners.get(message.channel);
    if (!set) return;
    for (const callback of Array.from(set)) {
      try {
        callback(message.payload);
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  });

  // Whichever side starts first, the isolated side learns the nonce once and confirms it; calls
  // made before that wait in order.
  doc.addEventListener('zelhub-bound-' + nonce, () => {
    if (bound) return;
    bound = true;
    while (queued.length) toIsolated('zelhub-call-' + nonce, queued.shift());
  });
  const hello = () => toIsolated('zelhub-hello', nonce);
  doc.addEventListener('zelhub-ready', hello);
  hello();

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      if (typeof command !== 'string') {
        reject('the command name is not a string');
        return;
      }
      const id = nextId++;
      let detail;
      try {
        detail = stringify({ id, cmd: command, args: args === undefined ? {} : args });
      } catch {
        reject('the arguments are not JSON');
        return;
      }
      if (detail.length > maxMessageLength) {
        reject('message too large');
        return;
      }
      pending.set(id, { resolve, reject });
      if (bound) toIsolated('zelhub-call-' + nonce, detail);
      else queued.push(detail);
    });
  }

  function listen(channel, callback) {
    if (typeof channel !== 'string' || typeof callback !== 'function') {
      throw new TypeError('listen(channel: string, callback: function)');
    }
    if (!listeners.has(channel)) listeners.set(channel, new Set());
    listeners.get(channel).add(callback);
    return () => {
      const set = listeners.get(channel);
      if (set) set.delete(callback);
    };
  }

  Object.defineProperty(window, 'zelHub', {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();

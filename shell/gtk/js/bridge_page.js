// The page's side of the native bridge, in the top frame's own world:
//   window.zelHub.invoke(command, args) -> Promise (the answer, or a rejection with its message)
//   window.zelHub.listen(channel, callback) -> a function that stops listening
// It holds no privilege. The privileged side lives in an isolated world of the same frame; the
// two talk through events on the document whose names carry a random nonce of this page.
//
// The nonce is the channel's only secret, so page scripts must never see it. Both sides start at
// document start, before any script of the page, and greet each other there: the hello (the
// nonce) is sent once to a side that is already listening, or once in answer to the first ready.
// Every built-in used later is taken here, at that start, and called through Reflect.apply;
// records have no prototype. So nothing below reads a property through a prototype the page can
// replace: a page that later swaps CustomEvent.prototype.detail, EventTarget.prototype's methods,
// JSON, Function.prototype.call, Map or Set, or puts getters on Object.prototype, sees neither
// the nonce nor another script's reply or event, and cannot forge one.
// What a caller gets (its answer, its events) is then the caller's own and passes through the
// page's promises and functions like any web API's result.
// Calls made in one task travel to the isolated side together, as one event whose detail is a
// JSON array of the calls (at most maxBatchLength characters); each still gets its own answer.
(() => {
  'use strict';
  if (window !== window.top || Object.prototype.hasOwnProperty.call(window, 'zelHub')) return;

  const apply = Reflect.apply;
  const hasOwn = Object.prototype.hasOwnProperty;
  const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const addEventListener = EventTarget.prototype.addEventListener;
  const removeEventListener = EventTarget.prototype.removeEventListener;
  const Custom = CustomEvent;
  const PromiseCtor = Promise;
  const TypeErrorCtor = TypeError;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const isSafeInteger = Number.isSafeInteger;
  const isArray = Array.isArray;
  const later = setTimeout;
  const microtask = queueMicrotask;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const doc = document;

  const maxMessageLength = 1 << 20;
  const maxBatchLength = 4 << 20;
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  let nonce = '';
  for (let i = 0; i < 16; i++) nonce += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
  const callEvent = 'zelhub-call-' + nonce;

  const pending = { __proto__: null };    // id -> { resolve, reject }
  const listeners = { __proto__: null };  // channel -> { serial -> callback }
  // Calls not yet handed to the isolated side: full batches waiting, then the open batch (the
  // calls' JSON texts joined by commas). They wait for the isolated side to be bound, and for the
  // end of the task that made them.
  const batches = { __proto__: null };
  let batchesHead = 0;
  let batchesTail = 0;
  let openBatch = '';
  let flushPending = false;
  let bound = false;
  let nextId = 1;
  let nextSerial = 1;

  const on = (type, listener) => apply(addEventListener, doc, [type, listener]);
  const own = (record, key) => (apply(hasOwn, record, [key]) ? record[key] : undefined);
  const toIsolated = (type, detail) => {
    const init = { __proto__: null, detail, bubbles: false, cancelable: false, composed: false };
    apply(dispatchEvent, doc, [new Custom(type, init)]);
  };
  // The record an event of the isolated side carries, or undefined.
  const received = (event) => {
    let record;
    try {
      const detail = apply(detailOf, event, []);
      if (typeof detail !== 'string') return undefined;
      record = parse(detail);
    } catch {
      return undefined;
    }
    return typeof record === 'object' && record !== null ? record : undefined;
  };

  // Replies come as a JSON array of {id, ok, value}.
  on('zelhub-reply-' + nonce, (event) => {
    const replies = received(event);
    if (replies === undefined || !isArray(replies)) return;
    const count = replies.length;
    for (let i = 0; i < count; i++) {
      const reply = replies[i];
      if (typeof reply !== 'object' || reply === null) continue;
      const id = own(reply, 'id');
      if (!isSafeInteger(id)) continue;
      const entry = pending[id];
      if (entry === undefined) continue;
      delete pending[id];
      const settle = own(reply, 'ok') === true ? entry.resolve : entry.reject;
      settle(own(reply, 'value'));
    }
  });

  on('zelhub-event-' + nonce, (event) => {
    const message = received(event);
    if (message === undefined) return;
    const channel = own(message, 'channel');
    if (typeof channel !== 'string') return;
    const set = listeners[channel];
    if (set === undefined) return;
    // Callbacks added or removed by a callback take effect from the next event.
    const snapshot = { __proto__: null };
    let count = 0;
    for (const serial in set) snapshot[count++] = set[serial];
    const payload = own(message, 'payload');
    for (let i = 0; i < count; i++) {
      // Called as a plain function: the callback's `this` is not the snapshot.
      const callback = snapshot[i];
      try {
        callback(payload);
      } catch (error) {
        later(() => {
          throw error;
        });
      }
    }
  });

  const flush = () => {
    flushPending = false;
    if (!bound) return;
    if (openBatch !== '') {
      batches[batchesTail++] = openBatch;
      openBatch = '';
    }
    while (batchesHead < batchesTail) {
      const batch = batches[batchesHead];
      delete batches[batchesHead++];
      toIsolated(callEvent, '[' + batch + ']');
    }
  };
  // Queues one call's JSON text (at most maxMessageLength characters).
  const post = (detail) => {
    if (openBatch !== '' && openBatch.length + detail.length + 3 > maxBatchLength) {
      batches[batchesTail++] = openBatch;
      openBatch = '';
    }
    openBatch = openBatch === '' ? detail : openBatch + ',' + detail;
    if (bound && !flushPending) {
      flushPending = true;
      apply(microtask, window, [flush]);
    }
  };

  on('zelhub-bound-' + nonce, () => {
    if (bound) return;
    bound = true;
    flush();
  });
  // An isolated side that started first is listening now and binds at once; one that starts
  // later says it is ready, and gets the one hello.
  toIsolated('zelhub-hello', nonce);
  if (!bound) {
    const onReady = () => {
      apply(removeEventListener, doc, ['zelhub-ready', onReady]);
      if (!bound) toIsolated('zelhub-hello', nonce);
    };
    on('zelhub-ready', onReady);
  }

  function invoke(command, args) {
    return new PromiseCtor((resolve, reject) => {
      if (typeof command !== 'string') {
        reject('the command name is not a string');
        return;
      }
      const id = nextId++;
      let detail;
      try {
        const message = { __proto__: null, id, cmd: command, args: args === undefined ? {} : args };
        detail = stringify(message);
      } catch {
        reject('the arguments are not JSON');
        return;
      }
      if (typeof detail !== 'string') {
        reject('the arguments are not JSON');
        return;
      }
      if (detail.length > maxMessageLength) {
        reject('message too large');
        return;
      }
      pending[id] = { __proto__: null, resolve, reject };
      post(detail);
    });
  }

  function listen(channel, callback) {
    if (typeof channel !== 'string' || typeof callback !== 'function') {
      throw new TypeErrorCtor('listen(channel: string, callback: function)');
    }
    let set = listeners[channel];
    if (set === undefined) {
      set = { __proto__: null };
      listeners[channel] = set;
    }
    const serial = nextSerial++;
    set[serial] = callback;
    return () => {
      delete set[serial];
    };
  }

  defineProperty(window, 'zelHub', {
    __proto__: null,
    value: freeze({ invoke, listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();

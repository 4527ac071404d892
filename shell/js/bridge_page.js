// The page's side of the native bridge, in the top frame's own world ($bridgeGlobal$ and
// $bridgeName$ are the program's names, filled in by the shell):
//   window.$bridgeGlobal$.invoke(command, args) -> Promise (the answer, or a rejection)
//   window.$bridgeGlobal$.listen(channel, callback) -> a function that stops listening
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
// No page code runs while an event of the channel is being dispatched: its listeners here only
// keep the event's text and take a microtask (queueMicrotask, taken at start) in which the
// answers are settled and the callbacks called, once the dispatch is over. So nothing the page
// runs then (a getter on Object.prototype.then reached by resolving an answer, a callback, a
// read of window.event) can see the event, its name or another caller's answer, and no
// page-visible object ever holds the channel's name.
// What a caller gets (its answer, its events) is then the caller's own and passes through the
// page's promises and functions like any web API's result.
// Calls made in one task travel to the isolated side together, as one event whose detail is a
// JSON array of the calls (at most maxBatchLength characters); each still gets its own answer.
(() => {
  'use strict';
  if (window !== window.top || Object.prototype.hasOwnProperty.call(window, '$bridgeGlobal$')) {
    return;
  }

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
  const callEvent = '$bridgeName$-call-' + nonce;

  const pending = { __proto__: null };    // id -> { resolve, reject }
  const listeners = { __proto__: null };  // channel -> { serial -> callback }
  // What the isolated side sent and the page has not been given yet, in the order it came:
  // index -> { event: whether it is an event (else answers), text: its JSON text }.
  const inbox = { __proto__: null };
  let inboxHead = 0;
  let inboxTail = 0;
  let deliveryPending = false;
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
  // The object or array a text of the isolated side holds, or undefined.
  const fromJson = (text) => {
    let value;
    try {
      value = parse(text);
    } catch {
      return undefined;
    }
    return typeof value === 'object' && value !== null ? value : undefined;
  };

  // Answers come as a JSON array of {id, ok, value}.
  const settle = (text) => {
    const replies = fromJson(text);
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
      const answer = own(reply, 'ok') === true ? entry.resolve : entry.reject;
      answer(own(reply, 'value'));
    }
  };

  // An event is {channel, payload}.
  const announce = (text) => {
    const message = fromJson(text);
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
  };

  // Runs in a microtask of its own, after the dispatch that brought the texts has ended.
  const deliver = () => {
    deliveryPending = false;
    while (inboxHead < inboxTail) {
      const item = inbox[inboxHead];
      delete inbox[inboxHead++];
      if (item.event) announce(item.text);
      else settle(item.text);
    }
  };

  // A listener of the channel's events: keeps the text, nothing more, while the dispatch runs.
  const keep = (isEvent) => (event) => {
    let text;
    try {
      text = apply(detailOf, event, []);
    } catch {
      return;
    }
    if (typeof text !== 'string') return;
    inbox[inboxTail++] = { __proto__: null, event: isEvent, text };
    if (deliveryPending) return;
    deliveryPending = true;
    apply(microtask, window, [deliver]);
  };
  on('$bridgeName$-reply-' + nonce, keep(false));
  on('$bridgeName$-event-' + nonce, keep(true));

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

  on('$bridgeName$-bound-' + nonce, () => {
    if (bound) return;
    bound = true;
    flush();
  });
  // An isolated side that started first is listening now and binds at once; one that starts
  // later says it is ready, and gets the one hello.
  toIsolated('$bridgeName$-hello', nonce);
  if (!bound) {
    const onReady = () => {
      apply(removeEventListener, doc, ['$bridgeName$-ready', onReady]);
      if (!bound) toIsolated('$bridgeName$-hello', nonce);
    };
    on('$bridgeName$-ready', onReady);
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

  defineProperty(window, '$bridgeGlobal$', {
    __proto__: null,
    value: freeze({ invoke, listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();

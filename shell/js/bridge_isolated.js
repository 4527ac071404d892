// The privileged side of the native bridge. Runs in an isolated world of the top frame only, so
// neither the page's scripts nor any sub-frame can reach the message handler directly. It relays
// the page's calls with this frame's own location, hands the answers back, and delivers native
// events to the page's listeners.
//
// The page side sends the calls of one task as one event: a JSON array of {id, cmd, args}. A lone
// call goes to the shell as one message and is answered through that message's reply. Where the
// shell takes batches (it sets globalThis.__$bridgeName$Batches before this script runs), several
// go as batches, ["<session>", [id, "<message>"], ...] of at most maxMessageLength characters:
// the shell acknowledges a batch at once and answers its calls as they are ready through
// __$bridgeName$Answer(session, replies), the session being this document's own random token.
// Either way the page receives a JSON array of replies {"id","ok","value"}.
// Every call carries the session as "document": native events come back with it
// (__$bridgeName$Emit(session, channel, payload)) and reach this document only, never one that
// replaced it in the same view.
(() => {
  'use strict';
  if (window !== window.top) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.$bridgeName$;
  if (!handler) return;

  const batching = globalThis.__$bridgeName$Batches === true;
  const maxMessageLength = 1 << 20;
  const maxEventLength = 4 << 20;
  // A call longer than this goes alone, so that any one call fits in a batch.
  const maxBatchedCallLength = 1 << 16;
  const randomHex = () => {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    let hex = '';
    for (const byte of bytes) hex += (byte < 16 ? '0' : '') + byte.toString(16);
    return hex;
  };
  const session = randomHex();
  const sessionJson = JSON.stringify(session);
  let nonce = null;
  let replyEvent = null;
  let eventEvent = null;

  const toPage = (type, detail) => {
    document.dispatchEvent(new CustomEvent(type, { detail }));
  };
  const answer = (replies) => {
    toPage(replyEvent, replies);
  };
  const failure = (id, error) => {
    const message = error && error.message ? String(error.message) : String(error);
    return JSON.stringify({ id, ok: false, value: message });
  };

  // Sends one call alone; resolves with the native reply text.
  const send = (id, text) => {
    try {
      return handler.postMessage(text).catch((error) => failure(id, error));
    } catch (error) {
      return Promise.resolve(failure(id, error));
    }
  };
  const sendAlone = (id, text) => {
    send(id, text).then((reply) => answer('[' + reply + ']'));
  };
  // Sends one batch; a batch the shell refuses fails each of its calls.
  const sendBatch = (entries, ids) => {
    const fail = (error) => {
      let replies = '';
      for (const id of ids) replies += (replies === '' ? '' : ',') + failure(id, error);
      answer('[' + replies + ']');
    };
    try {
      handler.postMessage('[' + sessionJson + entries + ']').catch(fail);
    } catch (error) {
      fail(error);
    }
  };

  const onCall = (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string' || detail.length > maxEventLength) return;
    let calls;
    try {
      calls = JSON.parse(detail);
    } catch {
      return;
    }
    if (!Array.isArray(calls)) return;
    const frameUrl = window.location.href;
    const lone = !batching || calls.length === 1;
    let entries = '';
    let ids = [];
    let lastText = '';
    for (const call of calls) {
      if (!call || !Number.isSafeInteger(call.id) || call.id < 1) continue;
      const id = call.id;
      const text =
          JSON.stringify({ id, cmd: call.cmd, args: call.args, frameUrl, document: session });
      if (lone || text.length > maxBatchedCallLength) {
        sendAlone(id, text);
        continue;
      }
      const entry = ',[' + id + ',' + JSON.stringify(text) + ']';
      if (entries.length + entry.length + sessionJson.length + 2 > maxMessageLength) {
        sendBatch(entries, ids);
        entries = '';
        ids = [];
      }
      entries += entry;
      ids.push(id);
      lastText = text;
    }
    if (ids.length === 1) sendAlone(ids[0], lastText);
    else if (ids.length > 1) sendBatch(entries, ids);
  };

  document.addEventListener('$bridgeName$-hello', (event) => {
    const offered = event.detail;
    if (nonce !== null || typeof offered !== 'string' || !/^[0-9a-f]{32}$/.test(offered)) return;
    nonce = offered;
    replyEvent = '$bridgeName$-reply-' + nonce;
    eventEvent = '$bridgeName$-event-' + nonce;
    document.addEventListener('$bridgeName$-call-' + nonce, onCall);
    toPage('$bridgeName$-bound-' + nonce, '');
  });
  document.dispatchEvent(new CustomEvent('$bridgeName$-ready'));

  // Native to page: called by the shell in this world with the calling document's session, the
  // channel and the payload as JSON. Events for another document (one this one replaced) are
  // dropped.
  Object.defineProperty(globalThis, '__$bridgeName$Emit', {
    value: (to, channel, payloadJson) => {
      if (to !== session || nonce === null) return;
      toPage(eventEvent, JSON.stringify({ channel, payload: JSON.parse(payloadJson) }));
    },
  });

  // Native to page: the answers to batched calls, a JSON array of replies. Answers meant for
  // another document's session (sent before this one replaced it) are dropped.
  Object.defineProperty(globalThis, '__$bridgeName$Answer', {
    value: (to, replies) => {
      if (to !== session || nonce === null || typeof replies !== 'string') return;
      answer(replies);
    },
  });

  // For the link script in this world: a call whose answer nobody awaits.
  Object.defineProperty(globalThis, '__$bridgeName$Send', {
    value: (cmd, args) => {
      const frameUrl = window.location.href;
      send(0, JSON.stringify({ id: 0, cmd, args, frameUrl, document: session }));
    },
  });
})();

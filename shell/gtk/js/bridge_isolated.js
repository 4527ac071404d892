// The privileged side of the native bridge. Runs in an isolated world of the top frame only, so
// neither the page's scripts nor any sub-frame can reach the message handler directly. It relays
// the page's calls with this frame's own location, hands the answers back, and delivers native
// events to the page's listeners.
(() => {
  'use strict';
  if (window !== window.top) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.zelhub;
  if (!handler) return;

  const maxMessageLength = 1 << 20;
  let nonce = null;

  const toPage = (kind, detail) => {
    if (nonce === null) return;
    document.dispatchEvent(new CustomEvent('zelhub-' + kind + '-' + nonce, { detail }));
  };

  // Sends one call; resolves with the native reply text ({"id","ok","value"}).
  const send = async (id, cmd, args) => {
    try {
      return await handler.postMessage(
        JSON.stringify({ id, cmd, args, frameUrl: window.location.href }));
    } catch (error) {
      const message = error && error.message ? String(error.message) : String(error);
      return JSON.stringify({ id, ok: false, value: message });
    }
  };

  const onCall = async (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string' || detail.length > maxMessageLength) return;
    let call;
    try {
      call = JSON.parse(detail);
    } catch {
      return;
    }
    if (!call || !Number.isSafeInteger(call.id) || call.id < 1) return;
    toPage('reply', await send(call.id, call.cmd, call.args));
  };

  document.addEventListener('zelhub-hello', (event) => {
    const offered = event.detail;
    if (nonce !== null || typeof offered !== 'string' || !/^[0-9a-f]{32}$/.test(offered)) return;
    nonce = offered;
    document.addEventListener('zelhub-call-' + nonce, onCall);
    toPage('bound', '');
  });
  document.dispatchEvent(new CustomEvent('zelhub-ready'));

  // Native to page: called by the shell in this world with the channel and the payload as JSON.
  Object.defineProperty(globalThis, '__zelhubEmit', {
    value: (channel, payloadJson) => {
      toPage('event', JSON.stringify({ channel, payload: JSON.parse(payloadJson) }));
    },
  });

  // For the link script in this world: a call whose answer nobody awaits.
  Object.defineProperty(globalThis, '__zelhubSend', {
    value: (cmd, args) => {
      send(0, cmd, args);
    },
  });
})();

// The privileged side of the IPC bridge, in the isolated world "zelhub-bridge" of the top frame
// only: the one script that can reach the native handler. The page talks to it through DOM
// events; each call carries this frame's own location, which the page's world cannot forge.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.zelhub;
  const send = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));

  document.addEventListener('zelhub:call', async (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (!call || !Number.isSafeInteger(call.id) || call.id < 0) return;
    let reply;
    try {
      reply = await handler.postMessage(JSON.stringify({
        id: call.id,
        cmd: call.cmd,
        args: call.args === undefined ? null : call.args,
        frameUrl: location.href,
      }));
    } catch (error) {
      const message = error && error.message !== undefined ? error.message : error;
      reply = JSON.stringify({ id: call.id, ok: false, value: String(message) });
    }
    send('zelhub:reply', typeof reply === 'string' ? reply : JSON.stringify(reply));
  });

  // Native events for the page's channel listeners (the payload is JSON text).
  Object.defineProperty(window, '__zelhubEmit', {
    value: (channel, payload) => send('zelhub:event', JSON.stringify({ channel, payload })),
  });

  // Greet the page side; it greets back if it started first.
  document.addEventListener('zelhub:hello-page', () => send('zelhub:hello-isolated', ''));
  send('zelhub:hello-isolated', '');
})();

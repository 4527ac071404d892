// The opener's link script, in the bridge's isolated world of the top frame: a primary-button
// click that nothing else cancelled, without Meta or Alt, on a link that asks for a new window
// (target "_blank", or Ctrl or Shift held) to an http, https, mailto or tel address is
// cancelled and handed to the opener's open_url command instead.
(() => {
  'use strict';
  if (window !== window.top || typeof globalThis.__$bridgeName$Send !== 'function') return;
  const send = globalThis.__$bridgeName$Send;
  const externalProtocols = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target;
    const link = start && start.closest ? start.closest('a[href], area[href]') : null;
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    if (!externalProtocols.has(link.protocol)) return;
    event.preventDefault();
    send('plugin:opener|open_url', { url: link.href });
  });
})();

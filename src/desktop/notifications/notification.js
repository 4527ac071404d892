// The page's standard Notification interface on the shell's notification service, in the top
// frame's own world, after the bridge's page side (window.$bridgeGlobal$). A notification is shown
// by "plugin:notification|notify"; requestPermission asks "plugin:notification|request_permission";
// Notification.permission is read-only for the page and starts from
// "plugin:notification|is_permission_granted" ("default" until that answers).
(() => {
  'use strict';
  if (window !== window.top) return;
  const bridge = window.$bridgeGlobal$;
  if (!bridge || typeof bridge.invoke !== 'function') return;
  const invoke = bridge.invoke;
  const EventTargetBase = EventTarget;
  const EventType = Event;

  let permission = 'default';
  const fromAnswer = (answer) =>
    answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : String(answer);

  class Notification extends EventTargetBase {
    #title;
    #body;
    #tag;

    constructor(title, options) {
      super();
      if (arguments.length === 0) {
        throw new TypeError("Failed to construct 'Notification': 1 argument required.");
      }
      const opts = options === undefined || options === null ? {} : options;
      this.#title = String(title);
      this.#body = opts.body === undefined ? '' : String(opts.body);
      this.#tag = opts.tag === undefined ? '' : String(opts.tag);
      this.onshow = null;
      this.onerror = null;
      this.onclick = null;
      this.onclose = null;
      invoke('plugin:notification|notify', { options: { title: this.#title, body: this.#body } })
        .then(() => this.#fire('show'), () => this.#fire('error'));
    }

    get title() {
      return this.#title;
    }
    get body() {
      return this.#body;
    }
    get tag() {
      return this.#tag;
    }

    close() {}

    #fire(type) {
      const event = new EventType(type);
      const handler = this['on' + type];
      if (typeof handler === 'function') {
        try {
          handler.call(this, event);
        } catch (error) {
          setTimeout(() => {
            throw error;
          });
        }
      }
      this.dispatchEvent(event);
    }

    static get permission() {
      return permission;
    }

    static requestPermission(callback) {
      const answered = invoke('plugin:notification|request_permission', {}).then(
        (answer) => {
          permission = fromAnswer(answer);
          return permission;
        },
        () => permission,
      );
      if (typeof callback === 'function') answered.then(callback);
      return answered;
    }
  }

  invoke('plugin:notification|is_permission_granted', {}).then(
    (granted) => {
      permission = granted === true ? 'granted' : granted === false ? 'denied' : 'default';
    },
    () => {},
  );

  Object.defineProperty(window, 'Notification', {
    value: Notification,
    writable: true,
    configurable: true,
    enumerable: false,
  });
})();

// The page's side of the bridge to the desktop program.
//
// invoke(cmd, args) sends one call (a shell command such as "get_status", or a plugin command such
// as "plugin:store|get") and answers a promise of its JSON result; a refused or failed call
// rejects with the error text as a plain string. listen(event, handler) receives the events the
// program sends to the page ({ event, payload }); it answers a function that stops listening.
//
// The program's transport is WebKit's message handler "bridge" (replies {ok, value} or
// {ok: false, error}) and a "movra:event" DOM event for native-to-page events. Tests and page
// previews outside the program install another transport with setTransport (see mock.js).

const EVENT_NAME = 'movra:event';

function nativeTransport() {
  const handler = globalThis.window?.webkit?.messageHandlers?.bridge;
  if (!handler) return null;
  return {
    async invoke(cmd, args) {
      const reply = await handler.postMessage({ cmd, args });
      if (reply && reply.ok) return reply.value;
      throw reply && typeof reply.error === 'string' ? reply.error : 'bridge: no answer';
    },
    subscribe(deliver) {
      const onEvent = (e) => deliver(e.detail);
      window.addEventListener(EVENT_NAME, onEvent);
      return () => window.removeEventListener(EVENT_NAME, onEvent);
    },
  };
}

let transport = null;
let stopTransport = null;
const listeners = new Map(); // event name -> Set of handlers

function deliver(message) {
  if (!message || typeof message.event !== 'string') return;
  const handlers = listeners.get(message.event);
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler({ event: message.event, payload: message.payload });
    } catch (err) {
      console.error('bridge: event handler failed', err);
    }
  }
}

function current() {
  if (!transport) setTransport(nativeTransport());
  if (!transport) throw 'bridge: not running inside the desktop program';
  return transport;
}

// Replaces the transport (null: the program's own, when present).
export function setTransport(next) {
  if (stopTransport) stopTransport();
  stopTransport = null;
  transport = next;
  if (transport && transport.subscribe) stopTransport = transport.subscribe(deliver);
}

export async function invoke(cmd, args = {}) {
  return current().invoke(cmd, args ?? {});
}

export function listen(event, handler) {
  current();
  let handlers = listeners.get(event);
  if (!handlers) listeners.set(event, (handlers = new Set()));
  handlers.add(handler);
  return () => {
    handlers.delete(handler);
    if (handlers.size === 0) listeners.delete(event);
  };
}

// The event the program sends when the window's theme changes; its payload is "light" or "dark".
export const THEME_CHANGED = 'window-theme-changed';

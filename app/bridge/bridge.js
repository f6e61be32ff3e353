// The page's side of the bridge to the desktop program.
//
// invoke(cmd, args) sends one call (a shell command such as "get_status", or a plugin command such
// as "plugin:store|get") and answers a promise of its JSON result; a refused or failed call
// rejects with the error text as a plain string. listen(event, handler) receives the events the
// program sends to the page ({ event, payload }); it answers a function that stops listening.
//
// The program's bridge listens in a script world of its own, which the page reaches through DOM
// events carrying texts: a call "<id>\n<JSON {cmd, args}>" on "movra:call" (the bridge takes it by
// cancelling the event) and its answer "<id>\n<JSON {ok, value} or {ok: false, error}>" on
// "movra:reply". The answer's JSON text is parsed here, so its keys keep the order the program
// wrote them in. Native-to-page events come as a "movra:event" DOM event. A page preview may
// stand in for the program with a WebKit-style message handler "bridge" answering {ok, value}
// objects or their JSON text; tests install another transport with setTransport (see mock.js).

const EVENT_NAME = 'movra:event';
const CALL_EVENT = 'movra:call';
const REPLY_EVENT = 'movra:reply';

function settle(reply, resolve, reject) {
  let answer = reply;
  if (typeof reply === 'string') {
    try {
      answer = JSON.parse(reply);
    } catch {
      reject('bridge: unreadable answer');
      return;
    }
  }
  if (answer && answer.ok) resolve(answer.value);
  else reject(answer && typeof answer.error === 'string' ? answer.error : 'bridge: no answer');
}

function subscribeEvents(deliver) {
  const onEvent = (e) => deliver(e.detail);
  window.addEventListener(EVENT_NAME, onEvent);
  return () => window.removeEventListener(EVENT_NAME, onEvent);
}

// The call event, or false when nothing took it.
function post(text) {
  const event = new CustomEvent(CALL_EVENT, { detail: text, cancelable: true });
  return !document.dispatchEvent(event);
}

function worldTransport() {
  const doc = globalThis.document;
  if (!doc || typeof CustomEvent !== 'function' || !post('')) return null;
  const pending = new Map(); // call id -> { resolve, reject }
  let next = 1;
  doc.addEventListener(REPLY_EVENT, (e) => {
    const detail = e.detail;
    if (typeof detail !== 'string') return;
    const cut = detail.indexOf('\n');
    const call = pending.get(detail.slice(0, cut));
    if (cut < 1 || !call) return;
    pending.delete(detail.slice(0, cut));
    settle(detail.slice(cut + 1), call.resolve, call.reject);
  });
  return {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = String(next++);
        pending.set(id, { resolve, reject });
        if (!post(id + '\n' + JSON.stringify({ cmd, args }))) {
          pending.delete(id);
          reject('bridge: not running inside the desktop program');
        }
      });
    },
    subscribe: subscribeEvents,
  };
}

function handlerTransport() {
  const handler = globalThis.window?.webkit?.messageHandlers?.bridge;
  if (!handler) return null;
  return {
    async invoke(cmd, args) {
      const reply = await handler.postMessage({ cmd, args });
      return new Promise((resolve, reject) => settle(reply, resolve, reject));
    },
    subscribe: subscribeEvents,
  };
}

function nativeTransport() {
  return worldTransport() ?? handlerTransport();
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

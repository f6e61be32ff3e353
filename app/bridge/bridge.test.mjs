// The page's bridge module over the mock transport: answers, plain-string rejections, events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, listen, setTransport, THEME_CHANGED } from './bridge.js';
import { createMockTransport } from './mock.js';

test('invoke answers the handler result and rejects with plain strings', async () => {
  const mock = createMockTransport({
    get_status: () => ({ running: true }),
    stop_server: () => {
      throw new Error('service not started');
    },
  });
  setTransport(mock);
  assert.deepEqual(await invoke('get_status'), { running: true });
  await assert.rejects(invoke('stop_server'), (e) => e === 'service not started');
  await assert.rejects(invoke('nope'), (e) => e === 'Command nope not found');
  assert.deepEqual(
    mock.calls.map((c) => c.cmd),
    ['get_status', 'stop_server', 'nope'],
  );
  assert.deepEqual(mock.calls[0].args, {});
});

test('listen delivers events until unlistened, and survives a failing handler', () => {
  const mock = createMockTransport();
  setTransport(mock);
  const seen = [];
  const stop = listen(THEME_CHANGED, ({ payload }) => seen.push(payload));
  listen(THEME_CHANGED, () => {
    throw new Error('handler bug');
  });
  const originalError = console.error;
  console.error = () => {};
  try {
    mock.emit(THEME_CHANGED, 'dark');
    mock.emit('other-event', 'x');
    stop();
    mock.emit(THEME_CHANGED, 'light');
  } finally {
    console.error = originalError;
  }
  assert.deepEqual(seen, ['dark']);
});

test('without the program and without a transport, calls reject', async () => {
  setTransport(null);
  await assert.rejects(invoke('get_status'), (e) => typeof e === 'string');
});

// The program's bridge as the page meets it: a listener in another script world that takes
// "movra:call" events and answers JSON texts on "movra:reply".
test('the world transport hands over JSON texts and keeps the answer as written', async () => {
  const doc = new EventTarget();
  const seen = [];
  doc.addEventListener('movra:call', (e) => {
    if (typeof e.detail !== 'string') return;
    e.preventDefault();
    const cut = e.detail.indexOf('\n');
    if (cut < 1) return;
    const id = e.detail.slice(0, cut);
    const call = JSON.parse(e.detail.slice(cut + 1));
    seen.push(call);
    const text =
      call.cmd === 'fail'
        ? '{"ok":false,"error":"service not started"}'
        : '{"ok":true,"value":{"token":"t","account":{"z":1,"a":2},"balance":null}}';
    queueMicrotask(() =>
      doc.dispatchEvent(new CustomEvent('movra:reply', { detail: `${id}\n${text}` })),
    );
  });
  globalThis.document = doc;
  globalThis.window = new EventTarget();
  try {
    setTransport(null);
    const value = await invoke('restore_session', { x: 1 });
    assert.deepEqual(Object.keys(value), ['token', 'account', 'balance']);
    assert.deepEqual(Object.keys(value.account), ['z', 'a']);
    await assert.rejects(invoke('fail'), (e) => e === 'service not started');
    assert.deepEqual(seen, [
      { cmd: 'restore_session', args: { x: 1 } },
      { cmd: 'fail', args: {} },
    ]);
    // Answers to other ids (another caller on the same document) are left alone.
    doc.dispatchEvent(new CustomEvent('movra:reply', { detail: '999\n{"ok":true,"value":1}' }));
  } finally {
    setTransport(createMockTransport());
    delete globalThis.document;
    delete globalThis.window;
  }
});

test('a message handler answering JSON texts or objects also works', async () => {
  const answers = ['{"ok":true,"value":[1,2]}', { ok: false, error: 'nope' }];
  globalThis.window = Object.assign(new EventTarget(), {
    webkit: { messageHandlers: { bridge: { postMessage: async () => answers.shift() } } },
  });
  try {
    setTransport(null);
    assert.deepEqual(await invoke('a'), [1, 2]);
    await assert.rejects(invoke('b'), (e) => e === 'nope');
  } finally {
    setTransport(createMockTransport());
    delete globalThis.window;
  }
});

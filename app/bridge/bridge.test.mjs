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
  assert.deepEqual(mock.calls.map((c) => c.cmd), ['get_status', 'stop_server', 'nope']);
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

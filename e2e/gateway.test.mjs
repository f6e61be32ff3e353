// The gateway as its users meet it: the official openai package and curl against a whole
// gateway on loopback (the test program named by MOVRA_GATEWAY_HARNESS).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import http from 'node:http';
import { createInterface } from 'node:readline';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import OpenAI from 'openai';

const run = promisify(execFile);
let harness;
let lines;
let gateway;

before(async () => {
  harness = spawn(process.env.MOVRA_GATEWAY_HARNESS, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  lines = createInterface({ input: harness.stdout })[Symbol.asyncIterator]();
  gateway = (await lines.next()).value;
  assert.match(gateway, /^http:\/\/127\.0\.0\.1:\d+$/);
});

after(() => harness.stdin.end());

const client = (apiKey = 'sk-real-eleven') =>
  new OpenAI({ apiKey, baseURL: `${gateway}/v1`, maxRetries: 0, timeout: 30_000 });

const messages = [{ role: 'user', content: 'Say hello' }];

test('a plain chat completion', async () => {
  const completion = await client().chat.completions.create({ model: 'm-a', messages });
  assert.equal(completion.choices[0].message.content, 'Hello world');
  assert.equal(completion.usage.total_tokens, 11);
});

test('a streamed chat completion arrives event by event', async () => {
  const stream = await client().chat.completions.create({
    model: 'm-a',
    messages,
    stream: true,
    stream_options: { include_usage: true },
  });
  let text = '';
  let usage;
  let chunks = 0;
  for await (const chunk of stream) {
    chunks += 1;
    text += chunk.choices[0]?.delta?.content ?? '';
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, 'Hello world');
  assert.equal(chunks, 5);
  assert.equal(usage.total_tokens, 11);
});

test('the model list', async () => {
  const ids = [];
  for await (const model of client().models.list()) ids.push(model.id);
  assert.deepEqual(ids.sort(), ['m-a', 'm-b']);
});

test('refusals surface as the SDK errors with our code and type', async () => {
  await assert.rejects(client().chat.completions.create({ model: 'no-such-model', messages }), (e) => {
    assert.ok(e instanceof OpenAI.NotFoundError);
    assert.equal(e.code, 'model_not_found');
    assert.equal(e.type, 'invalid_request_error');
    assert.equal(e.error.message, "Model 'no-such-model' not available");
    return true;
  });
  await assert.rejects(client('sk-unknown').chat.completions.create({ model: 'm-a', messages }), (e) => {
    assert.ok(e instanceof OpenAI.AuthenticationError);
    assert.equal(e.type, 'authentication_error');
    assert.equal(e.error.message, 'Unauthorized: unknown API key');
    return true;
  });
  // The upstream's own refusal passes through unchanged.
  const refused = client().chat.completions.create({ model: 'm-a', messages }, { headers: { 'x-upstream-status': '429' } });
  await assert.rejects(refused, (e) => {
    assert.ok(e instanceof OpenAI.RateLimitError);
    assert.equal(e.error.message, 'upstream refused');
    return true;
  });
});

test('curl with a body large enough to ask for 100-continue', async () => {
  const file = join(mkdtempSync(join(tmpdir(), 'movra-e2e-')), 'body.json');
  writeFileSync(file, JSON.stringify({ model: 'm-a', messages: [{ role: 'user', content: 'x'.repeat(200_000) }] }));
  const { stdout, stderr } = await run(
    'curl',
    ['-sS', '-v', '--fail-with-body', '-H', 'Authorization: Bearer sk-real-eleven', '-H',
      'Content-Type: application/json', '-H', 'Expect: 100-continue', '--data-binary', `@${file}`,
      `${gateway}/v1/chat/completions`],
    { maxBuffer: 1 << 24 },
  ).catch((e) => e);
  assert.match(stderr, /HTTP\/1\.1 100 Continue/);
  assert.equal(JSON.parse(stdout).choices[0].message.content, 'Hello world');
});

// Answers without a body (304, 204, also one that claims to be an event stream) end at their
// head, so the kept-alive connection carries the next request.
const bodiless = [
  { status: '304' },
  { status: '204', type: 'text/event-stream' },
  { status: '204' },
];

test('curl: 304 and 204 answers keep the connection usable', async () => {
  const args = ['-sS', '-w', '%{http_code} %{num_connects} %{size_download}\\n', '-o', '/dev/null'];
  for (const { status, type } of bodiless) {
    args.push('-H', 'Authorization: Bearer sk-real-eleven', '-H', `x-upstream-status: ${status}`);
    if (type) args.push('-H', `x-upstream-type: ${type}`);
    args.push(`${gateway}/v1/files/f1`, '--next', '-sS', '-w', '%{http_code} %{num_connects} %{size_download}\\n', '-o', '/dev/null');
  }
  args.push('-H', 'Authorization: Bearer sk-real-eleven', '-H', 'Content-Type: application/json', '--data',
    JSON.stringify({ model: 'm-a', messages }), `${gateway}/v1/chat/completions`);
  const { stdout } = await run('curl', args);
  assert.deepEqual(stdout.trim().split('\n').map((l) => l.split(' ').slice(0, 2).join(' ')),
    ['304 1', '204 0', '204 0', '200 0']);
  assert.deepEqual(stdout.trim().split('\n').map((l) => l.split(' ')[2]).slice(0, 3), ['0', '0', '0']);
});

test('node: 304 and 204 answers on one kept-alive socket, then a completion', async () => {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const get = (headers, method = 'GET', body) =>
    new Promise((resolve, reject) => {
      const req = http.request(`${gateway}/v1/files/f1`, { agent, method, headers }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, text, reused: req.reusedSocket }));
      });
      req.on('error', reject);
      req.end(body);
    });
  const seen = [];
  for (const { status, type } of bodiless) {
    const headers = { Authorization: 'Bearer sk-real-eleven', 'x-upstream-status': status };
    if (type) headers['x-upstream-type'] = type;
    const res = await get(headers);
    seen.push([res.status, res.text, res.reused]);
  }
  const done = await new Promise((resolve, reject) => {
    const req = http.request(`${gateway}/v1/chat/completions`, {
      agent, method: 'POST',
      headers: { Authorization: 'Bearer sk-real-eleven', 'Content-Type': 'application/json' },
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text, reused: req.reusedSocket }));
    });
    req.on('error', reject);
    req.end(JSON.stringify({ model: 'm-a', messages }));
  });
  agent.destroy();
  assert.deepEqual(seen, [[304, '', false], [204, '', true], [204, '', true]]);
  assert.equal(done.status, 200);
  assert.equal(done.reused, true);
  assert.equal(JSON.parse(done.text).choices[0].message.content, 'Hello world');
  // fetch on its own pool reads them too.
  const r = await fetch(`${gateway}/v1/files/f1`, {
    headers: { Authorization: 'Bearer sk-real-eleven', 'x-upstream-status': '204', 'x-upstream-type': 'text/event-stream' },
  });
  assert.equal(r.status, 204);
  assert.equal(await r.text(), '');
});

test('every answer was charged once, at the model prices', async () => {
  harness.stdin.write('fees\n');
  const fees = JSON.parse((await lines.next()).value);
  const key = fees.keys.find((k) => k.ai_key_id === 11);
  // Five answers of 7 input and 4 output tokens at 0.000002 and 0.000008: the plain, the
  // streamed, the curl completions and the one after the bodiless answers (refusals and
  // bodiless answers are not charged).
  assert.equal(key.self_token, '0.000230');
});

// One request of the playground to the local gateway, through the program's HTTP relay.
import { plainResultText, SseCollector, throttle } from '../lib/playground';
import { nextTask } from '../lib/nextTask';
import { httpFetch } from './plugins';

export const STREAM_REFRESH_MS = 150;
// A large chunk is read in slices with a turn of the event loop between them, so no single task
// parses more than this many bytes of events.
const SLICE = 32 * 1024;

// Sends the request and hands the text to show to `show`: for a streamed answer "" at once,
// then the collected text after the first chunk, at most every 150 ms, and once more at the end;
// for a plain answer its text once. A failure to send or to read rejects.
export async function sendToGateway(
  url: string,
  headers: [string, string][],
  body: string,
  show: (text: string) => void,
) {
  const res = await httpFetch(url, { method: 'POST', headers, body });
  if (!(res.headers.get('content-type') ?? '').includes('text/event-stream')) {
    show(plainResultText(await res.text()));
    return;
  }
  show('');
  const collector = new SseCollector();
  const due = throttle(STREAM_REFRESH_MS);
  for await (const chunk of res.chunks()) {
    for (let at = 0; at < chunk.length; at += SLICE) {
      if (at > 0) await nextTask();
      collector.push(chunk.subarray(at, at + SLICE));
    }
    if (due()) show(collector.text);
  }
  show(collector.text);
}

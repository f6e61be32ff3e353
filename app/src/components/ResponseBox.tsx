import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';
import { escapeHtml, JsonHighlight } from '../lib/highlight';
import { nextTask } from '../lib/nextTask';
import './jsonHighlight.css';

// Texts longer than this stay plain: highlighting them would hold the page for too long.
export const HIGHLIGHT_LIMIT = 64 * 1024;
// Plain text goes into blocks of at most this many characters, each laid out on its own and only
// while it is in view, so neither a growing answer nor a long one is laid out whole at once.
const BLOCK = 4096;
// Highlighting and building its blocks go on in slices of about this many milliseconds, with a
// turn of the event loop between them.
const SLICE_MS = 10;

interface Held {
  text: string;
  html: boolean;
  open: HTMLElement | null; // the last block, still being filled
  openLength: number;
}

function appendPlain(box: HTMLElement, held: Held, part: string) {
  let rest = part;
  while (rest !== '') {
    if (!held.open || held.openLength >= BLOCK) {
      held.open = document.createElement('div');
      held.open.className = 'response-block';
      held.openLength = 0;
      box.appendChild(held.open);
    }
    const piece = rest.slice(0, BLOCK - held.openLength);
    held.open.appendChild(document.createTextNode(piece));
    held.openLength += piece.length;
    rest = rest.slice(piece.length);
  }
}

function newBlock(html: string) {
  const block = document.createElement('div');
  block.className = 'response-block';
  block.innerHTML = html; // highlighted HTML, which escapes all text
  return block;
}

// Puts highlighted HTML in the box: one block as it is, more as blocks laid out only in view.
function showHtml(el: HTMLElement, blocks: string[]) {
  if (blocks.length === 1) el.innerHTML = blocks[0];
  else el.replaceChildren(...blocks.map(newBlock));
}

// The HTML when it marks anything, else null (the text then stays plain).
const marked = (text: string, blocks: string[] | null) =>
  blocks !== null && blocks.join('') !== escapeHtml(text) ? blocks : null;

// The playground's answer. While an answer grows only its new part is added, as plain text, so a
// long stream never makes the page lay out or highlight the whole text again; the finished text
// is highlighted when it is not too long, a slice at a time: a short one at once, a longer one
// while its plain text is shown, which it then replaces. The box is written here, not by React.
// It takes the focus from the page (not the Tab key) while an answer is awaited.
export function ResponseBox({
  text,
  sending,
  ref,
}: {
  text: string | null;
  sending: boolean;
  ref?: RefObject<HTMLPreElement | null>;
}) {
  const own = useRef<HTMLPreElement>(null);
  const box = ref ?? own;
  const held = useRef<Held>({ text: '', html: false, open: null, openLength: 0 });
  // The highlighting under way; a newer text or the box's end stops it.
  const job = useRef(0);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const h = held.current;
    const shown = text ?? (sending ? '...' : '');
    const growing = sending && text !== null;
    const run = ++job.current;
    const stale = () => run !== job.current;
    const showHighlighted = (blocks: string[]) => {
      showHtml(el, blocks);
      held.current = { text: shown, html: true, open: null, openLength: 0 };
    };
    let highlight: JsonHighlight | null = null;
    if (!growing && shown !== '' && shown.length <= HIGHLIGHT_LIMIT) {
      highlight = new JsonHighlight(shown);
      if (highlight.run(SLICE_MS)) {
        const blocks = marked(shown, highlight.result);
        if (blocks !== null) {
          showHighlighted(blocks);
          return;
        }
        highlight = null;
      }
    }
    if (!h.html && h.text !== '' && shown.startsWith(h.text)) {
      appendPlain(el, h, shown.slice(h.text.length));
    } else if (h.html || shown !== h.text) {
      el.textContent = '';
      held.current = { text: '', html: false, open: null, openLength: 0 };
      appendPlain(el, held.current, shown);
    }
    held.current.text = shown;
    if (highlight === null) return;
    const rest = highlight;
    void (async () => {
      do {
        await nextTask();
        if (stale()) return;
      } while (!rest.run(SLICE_MS));
      const blocks = marked(shown, rest.result);
      if (blocks === null) return;
      if (blocks.length === 1) {
        showHighlighted(blocks);
        return;
      }
      // A long answer's blocks take the place of its plain text one at a time, each in a task
      // of its own, so that no task builds or lays out more than one block; from the first on,
      // a newer text starts the box afresh.
      held.current = { text: shown, html: true, open: null, openLength: 0 };
      const plain = [...el.children];
      for (const html of blocks) {
        await nextTask();
        if (stale()) return;
        const block = newBlock(html);
        el.insertBefore(block, plain[0] ?? null);
        let drop = block.textContent.length;
        while (drop > 0 && plain.length > 0) {
          const left = plain[0].textContent ?? '';
          if (left.length > drop) {
            plain[0].textContent = left.slice(drop);
            break;
          }
          plain.shift()?.remove();
          drop -= left.length;
        }
      }
    })();
  }, [box, text, sending]);
  useEffect(
    () => () => {
      job.current++;
    },
    [],
  );

  return (
    <pre
      ref={box}
      tabIndex={-1}
      className="json-code overflow-auto whitespace-pre-wrap rounded-md border border-separator p-2 font-mono text-xs wrap-anywhere"
      style={{ height: '10vh', minHeight: '5rem' }}
      data-testid="playground-result"
    />
  );
}

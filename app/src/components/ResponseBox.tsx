import { useLayoutEffect, useRef, type RefObject } from 'react';
import { escapeHtml, highlightJson } from '../lib/highlight';
import './jsonHighlight.css';

// Texts longer than this stay plain: highlighting them would hold the page for too long.
export const HIGHLIGHT_LIMIT = 64 * 1024;
// Plain text goes into blocks of at most this many characters, each laid out on its own and only
// while it is in view, so neither a growing answer nor a long one is laid out whole at once.
const BLOCK = 4096;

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

// The playground's answer. While an answer grows only its new part is added, as plain text, so a
// long stream never makes the page lay out or highlight the whole text again; the finished text
// is highlighted once when it is not too long. The box is written here, not by React. It takes
// the focus from the page (not the Tab key) while an answer is awaited.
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

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const h = held.current;
    const shown = text ?? (sending ? '...' : '');
    const growing = sending && text !== null;
    const html = !growing && shown.length <= HIGHLIGHT_LIMIT ? highlightJson(shown) : null;
    if (html !== null && html !== escapeHtml(shown)) {
      el.innerHTML = html; // highlightJson escapes all text it is given
      held.current = { text: shown, html: true, open: null, openLength: 0 };
      return;
    }
    if (!h.html && h.text !== '' && shown.startsWith(h.text)) {
      appendPlain(el, h, shown.slice(h.text.length));
    } else if (h.html || shown !== h.text) {
      el.textContent = '';
      held.current = { text: '', html: false, open: null, openLength: 0 };
      appendPlain(el, held.current, shown);
    }
    held.current.text = shown;
  }, [box, text, sending]);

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

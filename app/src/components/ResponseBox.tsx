import { useLayoutEffect, useRef } from 'react';
import { escapeHtml, highlightJson } from '../lib/highlight';

// Texts longer than this stay plain: highlighting them would hold the page for too long.
export const HIGHLIGHT_LIMIT = 64 * 1024;

// The playground's answer. While an answer grows only its new part is added, as plain text, so a
// long stream never makes the page lay out or highlight the whole text again; the finished text
// is highlighted once (when it is not too long). The box is written here, not by React.
export function ResponseBox({ text, sending }: { text: string | null; sending: boolean }) {
  const box = useRef<HTMLPreElement>(null);
  const held = useRef({ text: '', html: false });

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const shown = text ?? (sending ? '...' : '');
    const growing = sending && text !== null;
    const html = !growing && shown.length <= HIGHLIGHT_LIMIT ? highlightJson(shown) : null;
    if (html !== null && html !== escapeHtml(shown)) {
      el.innerHTML = html; // highlightJson escapes all text it is given
      held.current = { text: shown, html: true };
      return;
    }
    const before = held.current;
    if (!before.html && shown !== before.text && shown.startsWith(before.text) && before.text !== '') {
      el.appendChild(document.createTextNode(shown.slice(before.text.length)));
    } else if (before.html || shown !== before.text) {
      el.textContent = shown;
    }
    held.current = { text: shown, html: false };
  }, [text, sending]);

  return (
    <pre
      ref={box}
      className="json-code overflow-auto whitespace-pre-wrap rounded-md border border-separator p-2 font-mono text-xs wrap-anywhere"
      style={{ height: '10vh', minHeight: '5rem' }}
      data-testid="playground-result"
    />
  );
}

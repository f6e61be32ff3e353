// The start of a text too long to show whole (an error body of megabytes), ending with an
// ellipsis; a character made of two UTF-16 units is not split.
export function clipText(text: string, max = 300): string {
  if (text.length <= max) return text;
  let end = max - 1;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end) + '\u2026';
}

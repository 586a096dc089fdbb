// How the page shows a file name or a path. An explicit bidirectional control
// inside one name reorders the rest of it: "請求書\u202Efdp.html" would read
// "請求書lmth.pdf" on the card the user consents on, although the file is an
// HTML page. So each of those controls is shown as a visible mark instead of
// being applied; the native side publishes a received file with "_" in their
// place, so the card, the saved path and the folder agree. The marks
// U+200E/U+200F cannot reverse a name and stay as they are.

/** The explicit embeddings, overrides and isolates, by their Unicode abbreviations and names. */
const BIDI_CONTROLS: ReadonlyMap<string, { abbreviation: string; name: string }> = new Map([
  ['\u202A', { abbreviation: 'LRE', name: 'LEFT-TO-RIGHT EMBEDDING' }],
  ['\u202B', { abbreviation: 'RLE', name: 'RIGHT-TO-LEFT EMBEDDING' }],
  ['\u202C', { abbreviation: 'PDF', name: 'POP DIRECTIONAL FORMATTING' }],
  ['\u202D', { abbreviation: 'LRO', name: 'LEFT-TO-RIGHT OVERRIDE' }],
  ['\u202E', { abbreviation: 'RLO', name: 'RIGHT-TO-LEFT OVERRIDE' }],
  ['\u2066', { abbreviation: 'LRI', name: 'LEFT-TO-RIGHT ISOLATE' }],
  ['\u2067', { abbreviation: 'RLI', name: 'RIGHT-TO-LEFT ISOLATE' }],
  ['\u2068', { abbreviation: 'FSI', name: 'FIRST STRONG ISOLATE' }],
  ['\u2069', { abbreviation: 'PDI', name: 'POP DIRECTIONAL ISOLATE' }],
]);

const ONE_BIDI_CONTROL = /([\u202A-\u202E\u2066-\u2069])/u;

/** A piece of a shown name: its own text, or the visible mark of one control with a hover title. */
export type NamePart = { text: string; mark: false } | { text: string; mark: true; title: string };

/** The parts a name is shown in, in the order of its characters; empty pieces are left out. */
export function nameParts(name: string): NamePart[] {
  const parts: NamePart[] = [];
  for (const piece of name.split(ONE_BIDI_CONTROL)) {
    const control = BIDI_CONTROLS.get(piece);
    if (control) {
      const code = `U+${piece.codePointAt(0)!.toString(16).toUpperCase()}`;
      parts.push({ text: `⟨${control.abbreviation}⟩`, mark: true, title: `${code} ${control.name}` });
    } else if (piece !== '') {
      parts.push({ text: piece, mark: false });
    }
  }
  return parts;
}

import { describe, expect, it } from 'vitest';
import { nameParts } from './filename';

const hex = (c: number) => `U+${c.toString(16).toUpperCase().padStart(4, '0')}`;

// Each explicit embedding, override and isolate, by the hover title of its mark, with the mark.
const CONTROLS: [string, string, string][] = [
  ['U+202A LEFT-TO-RIGHT EMBEDDING', '\u202A', '⟨LRE⟩'],
  ['U+202B RIGHT-TO-LEFT EMBEDDING', '\u202B', '⟨RLE⟩'],
  ['U+202C POP DIRECTIONAL FORMATTING', '\u202C', '⟨PDF⟩'],
  ['U+202D LEFT-TO-RIGHT OVERRIDE', '\u202D', '⟨LRO⟩'],
  ['U+202E RIGHT-TO-LEFT OVERRIDE', '\u202E', '⟨RLO⟩'],
  ['U+2066 LEFT-TO-RIGHT ISOLATE', '\u2066', '⟨LRI⟩'],
  ['U+2067 RIGHT-TO-LEFT ISOLATE', '\u2067', '⟨RLI⟩'],
  ['U+2068 FIRST STRONG ISOLATE', '\u2068', '⟨FSI⟩'],
  ['U+2069 POP DIRECTIONAL ISOLATE', '\u2069', '⟨PDI⟩'],
];

// Marks and neighbours of the two ranges: none can reverse a name, so each stays itself.
const KEPT = [0x200e, 0x200f, 0x061c, 0x2029, 0x202f, 0x2065, 0x206a];

describe('the file-name display rule', () => {
  it.each(CONTROLS)('%s shows as its mark', (title, control, mark) => {
    const name = `a${control}b`;
    expect(nameParts(name)).toEqual([
      { text: 'a', mark: false },
      { text: mark, mark: true, title },
      { text: 'b', mark: false },
    ]);
  });

  it.each(KEPT.map((c) => [hex(c), c]))('%s stays as it is', (_, c) => {
    const name = `a${String.fromCodePoint(c)}b.txt`;
    expect(nameParts(name)).toEqual([{ text: name, mark: false }]);
  });

  it('shows the override that would make an HTML page read as a PDF', () => {
    expect(nameParts('請求書\u202Efdp.html')[1]).toEqual({ text: '⟨RLO⟩', mark: true, title: 'U+202E RIGHT-TO-LEFT OVERRIDE' });
  });

  it('marks every control of a run, at either end, and leaves no shown name without its text', () => {
    expect(nameParts('\u2067\u202E\u2069x\u202C').map((p) => p.text)).toEqual(['⟨RLI⟩', '⟨RLO⟩', '⟨PDI⟩', 'x', '⟨PDF⟩']);
    expect(nameParts('')).toEqual([]);
    const shown = nameParts('a\u202Ab\u202Bc\u202Cd\u202De\u202Ef\u2066g\u2067h\u2068i\u2069j').map((p) => p.text);
    expect(shown.join('')).not.toMatch(/[\u202A-\u202E\u2066-\u2069]/u);
  });
});

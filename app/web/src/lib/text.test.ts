import { describe, expect, it } from 'vitest';
import { isBlank } from './text';

// Every member of the Unicode White_Space set, and characters that look
// blank or that trim() strips but that the native side keeps.
const WHITE_SPACE = [
  0x0009, 0x000a, 0x000b, 0x000c, 0x000d, 0x0020, 0x0085, 0x00a0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
  0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
];
const NOT_WHITE_SPACE = [0xfeff, 0x180e, 0x200b, 0x200c, 0x200d, 0x2060, 0x0000, 0x001f, 0x202e];

const hex = (c: number) => `U+${c.toString(16).toUpperCase().padStart(4, '0')}`;

describe('the native blank rule', () => {
  it.each(WHITE_SPACE.map((c) => [hex(c), c]))('%s alone is blank', (_, c) => {
    expect(isBlank(String.fromCodePoint(c))).toBe(true);
  });

  it.each(NOT_WHITE_SPACE.map((c) => [hex(c), c]))('%s alone is not blank', (_, c) => {
    expect(isBlank(String.fromCodePoint(c))).toBe(false);
  });

  it('takes a text of the whole set as blank, and one more character as not', () => {
    const all = String.fromCodePoint(...WHITE_SPACE);
    expect(isBlank(all)).toBe(true);
    expect(isBlank(`${all}x${all}`)).toBe(false);
  });
});

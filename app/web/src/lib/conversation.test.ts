import { describe, expect, it } from 'vitest';
import {
  canRetry,
  isNearEnd,
  mayHaveOlder,
  measure,
  mergeHistory,
  messageTime,
  newestChanged,
  scrollCause,
  type Message,
} from './conversation';
import { isBlank } from './text';

const message = (seq: number) => ({ seq }) as Message;
const seqs = (list: Message[]) => list.map((m) => m.seq);
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => message(from + i));

describe('history merge', () => {
  it.each([
    ['without older pages the newest page is the history', range(51, 100), range(52, 101), false, range(52, 101)],
    ['older pages stay in front of a page that moved on', range(1, 100), range(52, 101), true, range(1, 101)],
    ['an unchanged page keeps everything once', range(1, 100), range(51, 100), true, range(1, 100)],
    ['a deleted history empties the conversation', range(1, 100), [], true, []],
  ])('%s', (_, loaded, newest, olderLoaded, merged) => {
    expect(seqs(mergeHistory(loaded, newest, olderLoaded))).toEqual(seqs(merged));
  });

  it.each([
    [[], [], false],
    [range(1, 3), range(1, 3), false],
    [range(1, 3), range(2, 4), true],
    [range(1, 3), [], true],
    [[], range(1, 1), true],
  ])('newest of %j against %j changed=%s', (loaded, newest, changed) => {
    expect(newestChanged(loaded, newest)).toBe(changed);
  });

  it.each([
    [49, false],
    [50, true],
    [120, true],
  ])('%i loaded messages may have older ones: %s', (count, older) => {
    expect(mayHaveOlder(range(1, count))).toBe(older);
  });
});

describe('near the end', () => {
  it.each([
    ['not drawn yet', null, true],
    ['at the bottom', { scrollHeight: 1000, clientHeight: 400, scrollTop: 600 }, true],
    ['99 px up', { scrollHeight: 1000, clientHeight: 400, scrollTop: 501 }, true],
    ['100 px up', { scrollHeight: 1000, clientHeight: 400, scrollTop: 500 }, false],
    ['shorter than its box', { scrollHeight: 300, clientHeight: 400, scrollTop: 0 }, true],
  ])('%s: %s', (_, box, near) => {
    expect(isNearEnd(box)).toBe(near);
  });
});

describe('why the history scrolled', () => {
  // Measured as an element gives them: through getters, not own fields.
  class Box {
    constructor(
      private readonly measures: { scrollHeight: number; clientHeight: number; scrollTop: number },
    ) {}
    get scrollHeight() {
      return this.measures.scrollHeight;
    }
    get clientHeight() {
      return this.measures.clientHeight;
    }
    get scrollTop() {
      return this.measures.scrollTop;
    }
  }

  const atEnd = { scrollHeight: 2000, clientHeight: 497, scrollTop: 1503 };
  it.each([
    ['never seen', 'user', undefined, atEnd],
    ['the wheel, 300 px up', 'user', atEnd, { ...atEnd, scrollTop: 1203 }],
    ['back down to the end', 'user', { ...atEnd, scrollTop: 1203 }, atEnd],
    ['the page scrolled and saw it', 'none', atEnd, atEnd],
    ['the tray grew by 179 px', 'size', atEnd, { ...atEnd, clientHeight: 318 }],
    ['the window grew, pulled down to the end', 'size', { ...atEnd, clientHeight: 318, scrollTop: 1682 }, atEnd],
    ['narrowed: the messages rewrapped 614 px taller', 'size', atEnd, { ...atEnd, scrollHeight: 2614 }],
    ['widened: shorter, the position kept in range', 'size', atEnd, { ...atEnd, scrollHeight: 1700, scrollTop: 1203 }],
  ] as const)('%s: %s', (_, cause, seen, now) => {
    expect(scrollCause(seen && measure(new Box(seen)), new Box(now))).toBe(cause);
  });
});

describe('message lines', () => {
  it.each([
    [new Date(2023, 10, 15, 9, 5), '09:05'],
    [new Date(2023, 10, 15, 0, 0), '00:00'],
    [new Date(2023, 10, 15, 23, 59, 59), '23:59'],
  ])('%s reads %s', (date, text) => {
    expect(messageTime(date.getTime() / 1000)).toBe(text);
  });

  it.each([
    [true, 'unconfirmed', true],
    [true, 'failed', true],
    [true, 'delivered', false],
    [true, 'sending', false],
    [false, 'unconfirmed', false],
  ])('outgoing=%s %s can be retried: %s', (outgoing, status, retry) => {
    expect(canRetry({ outgoing, status })).toBe(retry);
  });
});

describe('blank texts', () => {
  it.each([
    ['', true],
    [' \n\t', true],
    ['\u3000', true],
    ['\u0085\u00A0\u2028', true],
    ['\uFEFF', false],
    [' a ', false],
  ])('%j is blank: %s', (text, blank) => {
    expect(isBlank(text)).toBe(blank);
  });
});

import { describe, expect, it } from 'vitest';
import { peer, snapshot, transfer } from '../testing/records';
import { reuseList, reuseRecords, reuseValue, sameJson } from './reuse';
import { reuseSnapshot } from './snapshot';

describe('equality of JSON values', () => {
  it.each<[string, unknown, unknown, boolean]>([
    ['equal objects at every depth', { a: [1, { b: 'x' }], c: null }, { a: [1, { b: 'x' }], c: null }, true],
    ['the same keys in another order', { a: 1, b: 2 }, { b: 2, a: 1 }, true],
    ['one value deeper down differs', { a: [1, { b: 'x' }] }, { a: [1, { b: 'y' }] }, false],
    ['a key more', { a: 1 }, { a: 1, b: undefined }, false],
    ['a key swapped for another', { a: 1, b: undefined }, { a: 1, c: undefined }, false],
    ['a list and an object with its indices', [1], { 0: 1 }, false],
    ['lists of other lengths', [1, 2], [1], false],
    ['null and an empty object', null, {}, false],
    ['a number and its text', 1, '1', false],
  ])('%s: %s', (_, a, b, same) => {
    expect(sameJson(a, b)).toBe(same);
    expect(sameJson(b, a)).toBe(same);
  });
});

describe('reusing the previous poll', () => {
  it('keeps the previous value only when it is equal, and the previous list only when it holds the same records', () => {
    const before = { a: [1] };
    expect(reuseValue(before, { a: [1] })).toBe(before);
    expect(reuseValue(before, { a: [2] })).toEqual({ a: [2] });
    expect(reuseValue(undefined, before)).toBe(before);

    const [x, y] = [{ id: 1 }, { id: 2 }];
    const list = [x, y];
    expect(reuseList(list, [x, y])).toBe(list);
    expect(reuseList(list, [y, x])).toEqual([y, x]);
    expect(reuseList(list, [x])).toEqual([x]);
  });

  it('gives each unchanged record back as the previous object, in the new order, and a changed one as the new object', () => {
    const before = [peer({ deviceId: 'a' }), peer({ deviceId: 'b' }), peer({ deviceId: 'c' })];
    const changed = peer({ deviceId: 'b', unread: 1 });
    const next = [peer({ deviceId: 'c' }), changed, peer({ deviceId: 'd' })];
    const merged = reuseRecords(before, next, (p) => p.deviceId);
    expect(merged.map((p) => p.deviceId)).toEqual(['c', 'b', 'd']);
    expect(merged[0]).toBe(before[2]);
    expect(merged[1]).toBe(changed);
    expect(merged[2]).toBe(next[2]);
  });

  it('gives the previous list itself back when no record changed', () => {
    const before = [peer({ deviceId: 'a' }), peer({ deviceId: 'b' })];
    expect(reuseRecords(before, structuredClone(before), (p) => p.deviceId)).toBe(before);
    expect(reuseRecords([], [peer()], (p) => p.deviceId)).toEqual([peer()]);
  });

  it('takes every unchanged part of a snapshot from the previous one, and the rest from the new one', () => {
    const before = snapshot({ peers: [peer()], transfers: [transfer(), transfer({ transferId: 't2' })], now: 10 });
    const next = structuredClone(before);
    next.now = 12;
    next.transfers[1].bytes = '5';
    next.running = false;

    const merged = reuseSnapshot(before, next);
    expect(merged).toEqual(next);
    for (const part of ['identity', 'settings', 'peers', 'interfaces'] as const) expect(merged[part]).toBe(before[part]);
    expect(merged.transfers[0]).toBe(before.transfers[0]);
    expect(merged.transfers[1]).toBe(next.transfers[1]);
    expect(reuseSnapshot(null, next)).toBe(next);
  });
});

import { describe, expect, it } from 'vitest';
import { transfer } from '../testing/records';
import type { Transfer } from './snapshot';
import {
  activeTransferCount,
  fileName,
  formatSize,
  shownTransfers,
  statusLabel,
  transferActions,
  transferProgress,
  transferSummary,
} from './transfers';

describe('size format', () => {
  it.each([
    ['0', '0 B'],
    ['1023', '1023 B'],
    ['1024', '1.0 KB'],
    ['1536', '1.5 KB'],
    ['1048575', '1024.0 KB'],
    ['1048576', '1.0 MB'],
    ['1073741823', '1024.0 MB'],
    ['1073741824', '1.00 GB'],
    [String(5 * 1073741824), '5.00 GB'],
    // Rounded to the nearest, not cut: 1.96 KB and 2.999 GB.
    ['2007', '2.0 KB'],
    [String(3 * 1073741824 - 1048576), '3.00 GB'],
  ])('%s bytes read %s', (decimal, text) => {
    expect(formatSize(decimal)).toBe(text);
  });
});

describe('card model', () => {
  it('reads direction, total and status label, a word it does not know as itself', () => {
    expect(transferSummary(transfer({ outgoing: true, total: '1536', status: 'transferring' }))).toBe(
      '送信 · 1.5 KB · 転送中',
    );
    expect(transferSummary(transfer({ outgoing: false, total: '0', status: 'unconfirmed' }))).toBe(
      '受信 · 0 B · 結果未確認',
    );
    expect(statusLabel('paused')).toBe('paused');
    expect(statusLabel('toString')).toBe('toString');
  });

  it('has a progress bar only while transferring, never with a zero maximum', () => {
    expect(transferProgress(transfer({ status: 'transferring', bytes: '1536', total: '1048576' }))).toEqual({
      value: 1536,
      max: 1048576,
      text: '1.5 KB / 1.0 MB',
    });
    expect(transferProgress(transfer({ status: 'transferring', bytes: '0', total: '0' }))).toEqual({
      value: 0,
      max: 1,
      text: '0 B / 0 B',
    });
    for (const status of ['preparing', 'offered', 'accepted', 'completed'])
      expect(transferProgress(transfer({ status, bytes: '5' }))).toBeNull();
  });

  const REMOVE = { kind: 'remove', label: '削除', title: '転送履歴を削除（保存済みファイルは残ります）' };
  const CANCEL = { kind: 'cancel', label: '中止' };
  const ACCEPT_TITLE = '速度チェックが終了してから受信できます';

  // [outgoing, status, speed active, busy] → buttons as kind:on/off, and their titles.
  type Row = readonly [boolean, string, boolean, boolean, readonly string[], readonly (string | undefined)[]];
  it.each<Row>([
    [false, 'offered', false, false, ['accept:on', 'reject:on'], [undefined, undefined]],
    [false, 'offered', true, false, ['accept:off', 'reject:on'], [ACCEPT_TITLE, undefined]],
    [false, 'offered', false, true, ['accept:off', 'reject:off'], [undefined, undefined]],
    [false, 'offered', true, true, ['accept:off', 'reject:off'], [ACCEPT_TITLE, undefined]],
    [true, 'offered', true, false, ['cancel:on'], [undefined]],
    ...['preparing', 'accepted', 'transferring'].flatMap((status) => [
      [false, status, true, false, ['cancel:on'], [undefined]] satisfies Row,
      [true, status, false, true, ['cancel:off'], [undefined]] satisfies Row,
    ]),
    ...['completed', 'failed', 'rejected', 'canceled', 'expired', 'interrupted', 'unconfirmed', 'paused'].map(
      (status): Row => [true, status, true, false, ['remove:on'], [REMOVE.title]],
    ),
    [false, 'completed', false, true, ['remove:off'], [REMOVE.title]],
  ])('outgoing %s, %s, speed check %s, busy %s', (outgoing, status, speed, busy, buttons, titles) => {
    const actions = transferActions(transfer({ outgoing, status }), speed, busy);
    expect(actions.map((a) => `${a.kind}:${a.disabled ? 'off' : 'on'}`)).toEqual(buttons);
    expect(actions.map((a) => a.title)).toEqual(titles);
  });

  it('labels the buttons and makes only receiving primary', () => {
    const offer = transferActions(transfer(), false, false);
    expect(offer.map((a) => [a.label, a.primary])).toEqual([
      ['受信', true],
      ['拒否', false],
    ]);
    expect(transferActions(transfer({ status: 'accepted' }), false, false)).toMatchObject([{ ...CANCEL, primary: false }]);
    expect(transferActions(transfer({ status: 'failed' }), false, false)).toMatchObject([{ ...REMOVE, primary: false }]);
  });
});

describe('shown transfers and counts', () => {
  const all = [
    transfer({ transferId: 'a', peerId: 'p2', status: 'completed' }),
    transfer({ transferId: 'b', peerId: 'p1', status: 'transferring', outgoing: true }),
    transfer({ transferId: 'c', peerId: 'p1', status: 'failed' }),
    transfer({ transferId: 'd', peerId: 'P1', status: 'preparing', outgoing: true }),
  ];
  const ids = (list: Transfer[]) => list.map((t) => t.transferId);

  it('shows all on the transfers page and the selected peer’s, exactly matched, on the chat page', () => {
    expect(ids(shownTransfers(all, 'transfers', 'p1'))).toEqual(['a', 'b', 'c', 'd']);
    expect(ids(shownTransfers(all, 'chat', 'p1'))).toEqual(['b', 'c']);
    expect(ids(shownTransfers(all, 'chat', ''))).toEqual([]);
  });

  it('counts active transfers of every peer in both directions', () => {
    expect(activeTransferCount(all)).toBe(2);
    expect(activeTransferCount([transfer({ status: 'offered' }), transfer({ status: 'accepted' })])).toBe(2);
  });
});

describe('attachment names', () => {
  it.each([
    ['/home/u/docs/a.txt', 'a.txt'],
    ['C:\\Users\\u\\a.txt', 'a.txt'],
    ['C:\\Users/u\\mixed/a.txt', 'a.txt'],
    ['a.txt', 'a.txt'],
    ['/home/u/folder/', ''],
  ])('%s lists as %s', (path, name) => {
    expect(fileName(path)).toBe(name);
  });
});

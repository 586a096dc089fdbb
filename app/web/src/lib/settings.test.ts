import { describe, expect, it } from 'vitest';
import { interfaceRows, peerLabel, rowState, toggleVerb } from './settings';
import type { InterfaceStatus, Peer } from './snapshot';

function entry(name: string, address: string, enabled: boolean, listening: boolean, error: string | null = null) {
  return { name, address, enabled, listening, error } satisfies InterfaceStatus;
}

describe('interface rows', () => {
  it('joins entries by name in the order in which names first occur', () => {
    const rows = interfaceRows([
      entry('wlan0', '192.168.1.5', true, true),
      entry('eth0', '10.0.0.2', false, false, 'Address in use'),
      entry('wlan0', '192.168.2.5', false, false, ''),
      entry('eth0', '10.0.1.2', true, false, 'Permission denied'),
    ]);
    expect(rows).toEqual([
      { name: 'wlan0', enabled: true, addresses: ['192.168.1.5', '192.168.2.5'], listening: 1, errors: [] },
      {
        name: 'eth0',
        enabled: false,
        addresses: ['10.0.0.2', '10.0.1.2'],
        listening: 0,
        errors: ['Address in use', 'Permission denied'],
      },
    ]);
  });

  it('has no rows without interfaces', () => {
    expect(interfaceRows([])).toEqual([]);
  });

  it.each([
    ['all listening', [entry('a', '1', true, true), entry('a', '2', true, true)], '受信中', false, '停止'],
    ['one of two listening', [entry('a', '1', true, true), entry('a', '2', true, false)], '受信中（1/2）', false, '停止'],
    ['listening beside a failure', [entry('a', '1', true, true), entry('a', '2', true, false, 'x')], '受信中（1/2）', false, '停止'],
    ['none listening, an error', [entry('a', '1', true, false), entry('a', '2', true, false, 'x')], '待ち受け失敗', true, '停止'],
    ['none listening, no error', [entry('a', '1', true, false, null), entry('a', '2', true, false, '')], '開始中', true, '停止'],
    ['disabled', [entry('a', '1', false, false, 'x')], '停止中', false, '開始'],
    ['disabled although listening', [entry('a', '1', false, true)], '停止中', false, '開始'],
  ])('%s', (_, entries, text, warning, verb) => {
    const [row] = interfaceRows(entries);
    expect(rowState(row)).toEqual({ text, warning });
    expect(toggleVerb(row)).toBe(verb);
  });
});

describe('history list labels', () => {
  const peer = (deviceId: string, displayName: string) => ({ deviceId, displayName }) as Peer;
  it.each([
    ['the own device', peer('me', 'このPC'), 'me', 'このPC（自分）'],
    ['another device', peer('other', 'このPC'), 'me', 'このPC'],
    ['a device id that differs only in case', peer('ME', 'x'), 'me', 'x'],
    ['any device before the first snapshot', peer('me', 'x'), undefined, 'x'],
  ])('%s', (_, p, own, label) => {
    expect(peerLabel(p, own)).toBe(label);
  });
});

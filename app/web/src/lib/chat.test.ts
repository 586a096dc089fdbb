import { describe, expect, it } from 'vitest';
import { listeningSummary, offeringPeer, unreadTotal, windowTitle } from './chat';
import type { Peer } from './snapshot';
import type { SpeedView } from './speed';

describe('window title', () => {
  // The peers p0, p1, … with these unread counts; the one read as it comes counts none.
  it.each([
    [[], '', 'Tovik LAN Messenger'],
    [[0, 0], '', 'Tovik LAN Messenger'],
    [[3], '', '(3) Tovik LAN Messenger'],
    [[2, 0, 1], '', '(3) Tovik LAN Messenger'],
    [[3], 'p0', 'Tovik LAN Messenger'],
    [[2, 0, 1], 'p0', '(1) Tovik LAN Messenger'],
    [[2, 0, 1], 'p1', '(3) Tovik LAN Messenger'],
    [[2, 0, 1], 'gone', '(3) Tovik LAN Messenger'],
  ])('unread %j, read as it comes %j, gives %j', (counts, readPeerId, title) => {
    const peers = counts.map((unread, i) => ({ deviceId: `p${i}`, unread }));
    expect(windowTitle(unreadTotal(peers, readPeerId))).toBe(title);
  });
});

describe('listening summary', () => {
  const entry = (name: string, listening: boolean) => ({ name, address: '', enabled: true, listening, error: null });
  it.each([
    ['counts an interface once for all its addresses', true, [entry('eth0', true), entry('eth0', true), entry('wlan0', true)], '2 インターフェースで受信中'],
    ['counts only listening ones', true, [entry('eth0', false), entry('wlan0', true)], '1 インターフェースで受信中'],
    ['none listening', true, [entry('eth0', false)], '0 インターフェースで受信中'],
    ['a stopped service', false, [entry('eth0', true)], '受信停止中'],
  ])('%s', (_, running, interfaces, text) => {
    expect(listeningSummary(running, interfaces)).toBe(text);
  });
});

describe('an incoming speed-check request', () => {
  const peer = (deviceId: string) => ({ deviceId }) as Peer;
  const check = (more: Partial<SpeedView>) =>
    ({ checkId: 'c1', peerId: 'p1', outgoing: false, status: 'offered', ...more }) as SpeedView;

  it.each([
    ['an incoming offer from a listed peer', check({}), [peer('me'), peer('p1')], '', 'p1'],
    ['the same check again', check({}), [peer('p1')], 'c1', null],
    ['a new check of the same peer', check({ checkId: 'c2' }), [peer('p1')], 'c1', 'p1'],
    ['a peer not listed yet', check({}), [peer('me')], '', null],
    ['an own request', check({ outgoing: true }), [peer('p1')], '', null],
    ['an accepted check', check({ status: 'accepted' }), [peer('p1')], '', null],
    ['no check at all', null, [peer('p1')], '', null],
  ])('%s opens for %j', (_, view, peers, last, opened) => {
    expect(offeringPeer(view, peers, last)?.deviceId ?? null).toBe(opened);
  });
});

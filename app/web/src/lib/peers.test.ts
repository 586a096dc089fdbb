import { describe, expect, it } from 'vitest';
import {
  initial,
  isOnline,
  listedPeers,
  listedRows,
  peerLook,
  peerRows,
  presenceKey,
  presenceLabel,
  trustBadge,
} from './peers';
import type { Peer } from './snapshot';
import { NOW, peer } from '../testing/records';

const context = (running = true) => ({ identity: { deviceId: 'me' }, running, now: NOW });

describe('online rule and presence', () => {
  it.each([
    ['seen 89 s before', NOW - 89, true],
    ['seen 90 s before', NOW - 90, false],
    ['seen at the snapshot time', NOW, true],
    ['never seen', 0, false],
  ])('a peer %s is online=%s', (_, lastSeen, online) => {
    expect(isOnline({ lastSeen }, NOW)).toBe(online);
  });

  it.each([
    ['an online peer shows its presence', peer({ presence: 'busy' }), false, 'busy', '取り込み中'],
    ['an away peer', peer({ presence: 'away' }), false, 'away', '離席中'],
    ['a peer seen 90 s before is offline whatever its presence', peer({ presence: 'busy', lastSeen: NOW - 90 }), false, 'offline', '接続未確認'],
    ['a peer never seen is offline', peer({ lastSeen: 0 }), false, 'offline', '接続未確認'],
    ['the own device is never offline', peer({ presence: 'away', lastSeen: 0 }), true, 'away', '離席中'],
    ['a missing presence counts as online', peer({ presence: '' as Peer['presence'] }), false, 'online', 'オンライン'],
    ['an unknown word shows as itself', peer({ presence: 'dnd' as Peer['presence'] }), false, 'dnd', 'dnd'],
  ])('%s', (_, p, own, key, label) => {
    expect(presenceKey(p, own, NOW)).toBe(key);
    expect(presenceLabel(key)).toBe(label);
  });
});

describe('peer rows', () => {
  const ownTitle = '自分の端末';
  const peerTitle = '応答時間（認証付きping・5秒ごとに確認）';
  it.each([
    ['an online peer with a latency', peer(), true, '12.3 ms', peerTitle],
    ['rounded to one decimal', peer({ latencyMs: 0.96 }), true, '1.0 ms', peerTitle],
    ['no latency yet', peer({ latencyMs: null }), true, '—', peerTitle],
    ['seen 90 s before', peer({ lastSeen: NOW - 90 }), true, '—', peerTitle],
    ['while the service does not run', peer(), false, '—', peerTitle],
    ['the own device, even with a latency', peer({ deviceId: 'me', latencyMs: 3 }), true, '—', ownTitle],
  ])('latency of %s', (_, p, running, latency, title) => {
    const look = peerLook(p, context(running));
    expect([look.latency, look.latencyTitle]).toEqual([latency, title]);
  });

  it.each([
    ['佐藤', '佐'],
    ['<b>x', '<'],
    ['😀 smile', '😀'],
    ['', ''],
  ])('the avatar of %j shows %j', (name, shown) => {
    expect(initial(name)).toBe(shown);
  });

  it.each([
    [true, true, 'このPC'],
    [false, true, '暗号化接続'],
    [false, false, '接続準備中'],
  ])('the badge of own=%s trusted=%s reads %s', (own, trusted, badge) => {
    expect(trustBadge({ trusted }, own)).toBe(badge);
  });
});

describe('peer filter', () => {
  const peers = [
    peer({ deviceId: 'a', displayName: 'Alice', host: '192.168.1.20' }),
    peer({ deviceId: 'b', displayName: '佐藤PC', host: '10.0.0.3' }),
    peer({ deviceId: 'c', displayName: 'bob', host: '192.168.2.7' }),
  ];
  it.each([
    ['', ['a', 'b', 'c']],
    ['ALICE', ['a']],
    ['pc', ['b']],
    ['192.168.', ['a', 'c']],
    ['e 192', ['a']],
    ['10.0.0.3', ['b']],
    ['carol', []],
  ])('%j keeps %j in snapshot order', (search, kept) => {
    expect(listedPeers(peers, search).map((p) => p.deviceId)).toEqual(kept);
    expect(listedRows(peerRows(peers, context(), []), search).map((r) => r.peer.deviceId)).toEqual(kept);
  });

  it('keeps the very list of rows for an empty search', () => {
    const rows = peerRows(peers, context(), []);
    expect(listedRows(rows, '')).toBe(rows);
  });
});

describe('rows from poll to poll', () => {
  const own = peer({ deviceId: 'me', displayName: 'このPC', lastSeen: NOW });
  const near = peer({ deviceId: 'near', lastSeen: NOW - 5 });
  const fading = peer({ deviceId: 'fading', lastSeen: NOW - 89 });
  const first = () => peerRows([own, near, fading], context(), []);

  it('gives the previous list back when the same records read the same a poll later', () => {
    const rows = first();
    expect(peerRows([own, near, fading], { ...context(), now: NOW }, rows)).toBe(rows);
    expect(rows.map((r) => [r.initial, r.own, r.presence])).toEqual([
      ['こ', true, 'online'],
      ['佐', false, 'online'],
      ['佐', false, 'online'],
    ]);
  });

  it.each<[string, (rows: ReturnType<typeof first>) => ReturnType<typeof first>, string[]]>([
    ['a moving clock turns only the peer heard of 90 s before offline', (rows) => peerRows([own, near, fading], { ...context(), now: NOW + 1 }, rows), ['fading']],
    ['a new record of one peer', (rows) => peerRows([own, { ...near, unread: 2 }, fading], context(), rows), ['near']],
    ['a stopped service hides every latency but the own device’s dash', (rows) => peerRows([own, near, fading], context(false), rows), ['near', 'fading']],
  ])('%s: only %j get new rows', (_, next, renewed) => {
    const rows = first();
    const after = next(rows);
    expect(after.filter((row, i) => row !== rows[i]).map((r) => r.peer.deviceId)).toEqual(renewed);
  });

  it('renews a row with what it now shows', () => {
    const [, , row] = peerRows([own, near, fading], { ...context(), now: NOW + 1 }, first());
    expect([row.presence, row.presenceLabel, row.latency]).toEqual(['offline', '接続未確認', '—']);
  });
});

// How the main view shows a peer: whether it is reachable, its presence mark
// and label, its latency, its badge, and which peers the search keeps.

import { previousByKey, reuseList } from './reuse';
import type { Peer, Snapshot } from './snapshot';

/** A peer heard of less than this many seconds before the snapshot counts as online. */
export const ONLINE_WINDOW_SECONDS = 90;

/** The presence entries of the own status selector, in their order. */
export const PRESENCE_OPTIONS: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'online', label: 'オンライン' },
  { value: 'away', label: '離席中' },
  { value: 'busy', label: '取り込み中' },
];

const OFFLINE = 'offline';
const NO_NUMBER = '—';

/** A `lastSeen` of 0 means never heard of, which is offline whatever the presence says. */
export function isOnline(peer: Pick<Peer, 'lastSeen'>, now: number): boolean {
  return peer.lastSeen !== 0 && now - peer.lastSeen < ONLINE_WINDOW_SECONDS;
}

/** The device ids are compared byte for byte; without a snapshot nothing is the own device. */
export function isOwnDevice(peer: Pick<Peer, 'deviceId'>, ownDeviceId: string | undefined): boolean {
  return ownDeviceId !== undefined && peer.deviceId === ownDeviceId;
}

/**
 * The `data-presence` of a peer's mark. The own device is never offline: it
 * always shows the presence that the user chose.
 */
export function presenceKey(peer: Pick<Peer, 'presence' | 'lastSeen'>, own: boolean, now: number): string {
  return own || isOnline(peer, now) ? peer.presence || 'online' : OFFLINE;
}

/** The label of a presence key; a word the native side adds later shows as itself. */
export function presenceLabel(key: string): string {
  if (key === OFFLINE) return '接続未確認';
  return PRESENCE_OPTIONS.find((o) => o.value === key)?.label ?? key;
}

/** The first character of a name, taken whole when it lies outside the basic plane. */
export function initial(name: string): string {
  for (const character of name) return character;
  return '';
}

/** What one row of the peer list shows. */
export interface PeerLook extends LiveLook {
  initial: string;
}

/** The part of a row that moves with the snapshot's `now`, the running flag and the own device id. */
export interface LiveLook {
  own: boolean;
  presence: string;
  presenceLabel: string;
  latency: string;
  latencyTitle: string;
}

type SnapshotContext = Pick<Snapshot, 'running' | 'now'> & { identity: Pick<Snapshot['identity'], 'deviceId'> };

function liveLook(peer: Peer, snapshot: SnapshotContext): LiveLook {
  const own = isOwnDevice(peer, snapshot.identity.deviceId);
  const online = isOnline(peer, snapshot.now);
  const presence = presenceKey(peer, own, snapshot.now);
  // A latency is only worth showing while the service runs and the peer answers.
  const measured = !own && snapshot.running && online && peer.latencyMs !== null;
  return {
    own,
    presence,
    presenceLabel: presenceLabel(presence),
    latency: measured ? `${peer.latencyMs!.toFixed(1)} ms` : NO_NUMBER,
    latencyTitle: own ? '自分の端末' : '応答時間（認証付きping・5秒ごとに確認）',
  };
}

export function peerLook(peer: Peer, snapshot: SnapshotContext): PeerLook {
  return { initial: initial(peer.displayName), ...liveLook(peer, snapshot) };
}

/** One row of the peer list: the record and what it shows. */
export interface PeerRow extends PeerLook {
  peer: Peer;
}

function sameLive(a: LiveLook, b: LiveLook): boolean {
  return (
    a.own === b.own &&
    a.presence === b.presence &&
    a.presenceLabel === b.presenceLabel &&
    a.latency === b.latency &&
    a.latencyTitle === b.latencyTitle
  );
}

/**
 * The rows of all peers, in the snapshot's order. A row whose record is the
 * previous poll's and whose time-dependent part reads as before is the
 * previous row itself, so it is not drawn again; the previous list itself
 * comes back when no row changed.
 */
export function peerRows(peers: readonly Peer[], snapshot: SnapshotContext, previous: readonly PeerRow[]): PeerRow[] {
  const find = previousByKey(previous, (row) => row.peer.deviceId);
  const rows = peers.map((peer, i) => {
    const old = find(peer.deviceId, i);
    if (old?.peer !== peer) return { peer, ...peerLook(peer, snapshot) };
    const live = liveLook(peer, snapshot);
    return sameLive(old, live) ? old : { ...old, ...live };
  });
  return reuseList(previous, rows);
}
/** The badge of a conversation's header. */
export function trustBadge(peer: Pick<Peer, 'trusted'>, own: boolean): string {
  if (own) return 'このPC';
  return peer.trusted ? '暗号化接続' : '接続準備中';
}

// A record never changes once received, so its search text is made once.
const searchTexts = new WeakMap<Peer, string>();

function searchText(peer: Peer): string {
  let text = searchTexts.get(peer);
  if (text === undefined) {
    text = `${peer.displayName} ${peer.host}`.toLowerCase();
    searchTexts.set(peer, text);
  }
  return text;
}

/**
 * Whether the search keeps a peer. The name and the host are searched as one
 * text, so the beginning of an address finds every peer there.
 */
export function matchesSearch(peer: Peer, search: string): boolean {
  return searchText(peer).includes(search.toLowerCase());
}

/** The peers that the search keeps, in the snapshot's order. */
export function listedPeers(peers: readonly Peer[], search: string): Peer[] {
  return peers.filter((p) => matchesSearch(p, search));
}

/** The rows that the search keeps, in the snapshot's order; all of them, as they are, for an empty search. */
export function listedRows(rows: PeerRow[], search: string): PeerRow[] {
  if (search === '') return rows;
  return rows.filter((row) => matchesSearch(row.peer, search));
}

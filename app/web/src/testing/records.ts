// The records that the page's tests build: one builder per record of the
// commands' answers, each with plain defaults that a test overrides field by
// field.
import type { Message } from '../lib/conversation';
import type { FileSpec, Peer, Snapshot, Transfer } from '../lib/snapshot';
import type { SpeedView } from '../lib/speed';

/** The snapshot's `now` in every builder. */
export const NOW = 1_700_000_000;

/** A trusted peer, online and measured: seen 5 s before `NOW`. */
export function peer(more: Partial<Peer> = {}): Peer {
  return {
    deviceId: 'p1',
    displayName: '佐藤',
    presence: 'online',
    host: '10.0.0.2',
    port: 24250,
    trusted: true,
    latencyMs: 12.34,
    lastSeen: NOW - 5,
    unread: 0,
    ...more,
  };
}

export function file(name: string, more: Partial<FileSpec> = {}): FileSpec {
  return { fileId: `${name}-f`, name, size: '10', sha256: '', ...more };
}

/** An incoming offer of one file of 10 bytes. */
export function transfer(more: Partial<Transfer> = {}): Transfer {
  return {
    transferId: 't1',
    peerId: 'p1',
    outgoing: false,
    files: [file('a.txt', { fileId: 'f1' })],
    status: 'offered',
    bytes: '0',
    total: '10',
    error: null,
    saved: [],
    ...more,
  };
}

/** A delivered note to self, stored at `NOW`, whose id and text follow its `seq`. */
export function message(seq: number, more: Partial<Message> = {}): Message {
  return {
    messageId: `m${seq}`,
    peerId: 'me',
    outgoing: true,
    text: `text ${seq}`,
    timestamp: NOW,
    status: 'delivered',
    seq,
    ...more,
  };
}

/** Messages `from` to `to`, by `seq`, oldest first. */
export function messages(from: number, to: number): Message[] {
  return Array.from({ length: to - from + 1 }, (_, i) => message(from + i));
}

/** An incoming request that waits for an answer, with nothing measured yet. */
export function speedView(more: Partial<SpeedView> = {}): SpeedView {
  return {
    checkId: 'c1',
    peerId: 'p1',
    outgoing: false,
    status: 'offered',
    phase: 'waiting',
    upload: null,
    download: null,
    latencyMs: null,
    localAddress: '',
    remoteAddress: '',
    timestamp: NOW,
    error: null,
    ...more,
  };
}

/** A running service on the own device "me" with no peer, transfer or interface. */
export function snapshot(overrides: Partial<Snapshot> = {}): Snapshot {
  return {
    identity: { deviceId: 'me', displayName: 'このPC', presence: 'online', fingerprint: '', certificate: [] },
    settings: { displayName: 'このPC', presence: 'online', address: '', port: 24250, disabledInterfaces: [] },
    running: true,
    peers: [],
    transfers: [],
    now: NOW,
    interfaces: [],
    discoveryError: null,
    lowSpace: null,
    ...overrides,
  };
}

// The records that the command "snapshot" returns, as the page reads them,
// and how one poll's answer keeps the records of the previous one.

import { reuseRecords, reuseValue } from './reuse';

export type Presence = 'online' | 'away' | 'busy';

export interface Settings {
  displayName: string;
  presence: Presence;
  address: string;
  /** null while the port field is empty; the native side refuses it. */
  port: number | null;
  disabledInterfaces: string[];
}

export interface PublicIdentity {
  deviceId: string;
  displayName: string;
  presence: Presence;
  fingerprint: string;
  certificate: number[];
}

export interface Peer {
  deviceId: string;
  displayName: string;
  presence: Presence;
  host: string;
  port: number;
  trusted: boolean;
  latencyMs: number | null;
  lastSeen: number;
  unread: number;
}

export interface FileSpec {
  fileId: string;
  name: string;
  size: string;
  sha256: string;
}

export interface Transfer {
  transferId: string;
  peerId: string;
  outgoing: boolean;
  files: FileSpec[];
  status: string;
  bytes: string;
  total: string;
  error: string | null;
  saved: string[];
}

export interface InterfaceStatus {
  name: string;
  address: string;
  enabled: boolean;
  listening: boolean;
  error: string | null;
}

/**
 * The data folder's file system has less free space than the floor below
 * which no peer's message is stored; sizes in bytes, as decimal text.
 */
export interface LowSpace {
  floor: string;
  folder: string;
  free: string;
}

export interface Snapshot {
  identity: PublicIdentity;
  settings: Settings;
  running: boolean;
  peers: Peer[];
  transfers: Transfer[];
  now: number;
  interfaces: InterfaceStatus[];
  discoveryError: string | null;
  lowSpace: LowSpace | null;
}

/**
 * The next snapshot, with every part and every peer and transfer record that
 * equals the previous one's taken from the previous snapshot, in the next
 * one's order. `now` moves at every poll, so the snapshot itself is always new.
 */
export function reuseSnapshot(previous: Snapshot | null, next: Snapshot): Snapshot {
  if (previous === null) return next;
  return {
    ...next,
    identity: reuseValue(previous.identity, next.identity),
    settings: reuseValue(previous.settings, next.settings),
    peers: reuseRecords(previous.peers, next.peers, (p) => p.deviceId),
    transfers: reuseRecords(previous.transfers, next.transfers, (t) => t.transferId),
    interfaces: reuseValue(previous.interfaces, next.interfaces),
  };
}

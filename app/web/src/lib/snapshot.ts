// The records that the command "snapshot" returns, as the page reads them.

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

export interface Snapshot {
  identity: PublicIdentity;
  settings: Settings;
  running: boolean;
  peers: Peer[];
  transfers: Transfer[];
  now: number;
  interfaces: InterfaceStatus[];
  discoveryError: string | null;
}

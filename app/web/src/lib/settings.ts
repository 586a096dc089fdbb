// Pure logic of the settings view: the interface rows and the labels that
// are derived from the last snapshot.

import type { InterfaceStatus, Peer, Settings } from './snapshot';

/** The form's values until the first snapshot replaces them. */
export function defaultSettings(): Settings {
  return { displayName: 'このPC', presence: 'online', address: '', port: 24250, disabledInterfaces: [] };
}

/** One interface name with all of its addresses. */
export interface InterfaceRow {
  name: string;
  enabled: boolean;
  addresses: string[];
  listening: number;
  errors: string[];
}

/** Joins the per-address entries by name, rows in the order in which names first occur. */
export function interfaceRows(entries: readonly InterfaceStatus[]): InterfaceRow[] {
  const rows = new Map<string, InterfaceRow>();
  for (const entry of entries) {
    let row = rows.get(entry.name);
    if (!row) {
      row = { name: entry.name, enabled: entry.enabled, addresses: [], listening: 0, errors: [] };
      rows.set(entry.name, row);
    }
    row.addresses.push(entry.address);
    if (entry.listening) row.listening += 1;
    if (entry.error) row.errors.push(entry.error);
  }
  return [...rows.values()];
}

export interface RowState {
  text: string;
  warning: boolean;
}

export function rowState(row: InterfaceRow): RowState {
  if (!row.enabled) return { text: '停止中', warning: false };
  if (row.listening > 0) {
    const all = row.listening === row.addresses.length;
    return { text: all ? '受信中' : `受信中（${row.listening}/${row.addresses.length}）`, warning: false };
  }
  if (row.errors.length > 0) return { text: '待ち受け失敗', warning: true };
  return { text: '開始中', warning: true };
}

/** The verb of a row's button: what a click would do. */
export function toggleVerb(row: InterfaceRow): string {
  return row.enabled ? '停止' : '開始';
}

/** A peer's entry in the history list; the own device is marked so it is not mistaken for another. */
export function peerLabel(peer: Peer, ownDeviceId: string | undefined): string {
  return peer.deviceId === ownDeviceId ? `${peer.displayName}（自分）` : peer.displayName;
}

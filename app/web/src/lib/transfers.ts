// Pure logic of the file-transfer half of the main view: sizes, status
// labels, which transfers are shown where, and what a transfer card reads
// and offers. The components only lay these values out.

import type { Transfer } from './snapshot';

/** Statuses in which a transfer still holds a slot on the native side; it must be canceled before removal. */
const ACTIVE_STATUSES: ReadonlySet<string> = new Set(['preparing', 'offered', 'accepted', 'transferring']);

export function isActiveTransfer(status: string): boolean {
  return ACTIVE_STATUSES.has(status);
}

/** The number on the transfers button: active transfers of every peer, in both directions. */
export function activeTransferCount(transfers: readonly Transfer[]): number {
  return transfers.filter((t) => isActiveTransfer(t.status)).length;
}

// Messages and transfers share one table; a word the native side adds later
// still shows, as itself.
const STATUS_LABELS: Readonly<Record<string, string>> = {
  pending: '送信待ち',
  sending: '送信中',
  delivered: '送信済み',
  unconfirmed: '結果未確認',
  failed: '失敗',
  preparing: '準備中',
  offered: '受信承認待ち',
  accepted: '受信準備完了',
  transferring: '転送中',
  completed: '完了',
  rejected: '拒否',
  canceled: '中止',
  expired: '期限切れ',
  interrupted: '中断',
};

/** The label of a message or transfer status. */
export function statusLabel(status: string): string {
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : status;
}

const KIB = 1024;
const MIB = 1024 * KIB;
const GIB = 1024 * MIB;

/**
 * A byte count as the cards show it. The native side sends counts as decimal
 * text so that they survive JSON; every division here is by a power of two,
 * so the fixed-point rounding never meets an exact tie.
 */
export function formatSize(decimal: string): string {
  const n = Number(decimal);
  if (n < KIB) return `${n} B`;
  if (n < MIB) return `${(n / KIB).toFixed(1)} KB`;
  if (n < GIB) return `${(n / MIB).toFixed(1)} MB`;
  return `${(n / GIB).toFixed(2)} GB`;
}

/** The last part of a path, for either separator: the picker and drops may give either form. */
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(cut + 1);
}

export type TransferPage = 'chat' | 'transfers';

/** The transfers page shows all; a conversation only its peer's. Snapshot order in both. */
export function shownTransfers(transfers: readonly Transfer[], page: TransferPage, selectedPeerId: string): Transfer[] {
  if (page === 'transfers') return [...transfers];
  if (selectedPeerId === '') return [];
  return transfers.filter((t) => t.peerId === selectedPeerId);
}

/** Direction, total size and status label. */
export function transferSummary(transfer: Transfer): string {
  const direction = transfer.outgoing ? '送信' : '受信';
  return `${direction} · ${formatSize(transfer.total)} · ${statusLabel(transfer.status)}`;
}

export interface TransferProgress {
  value: number;
  /** Never 0: a progress element with a zero maximum would read as indeterminate. */
  max: number;
  text: string;
}

/** The progress bar and its text; only a transfer that is moving bytes has one. */
export function transferProgress(transfer: Transfer): TransferProgress | null {
  if (transfer.status !== 'transferring') return null;
  return {
    value: Number(transfer.bytes),
    max: Math.max(1, Number(transfer.total)),
    text: `${formatSize(transfer.bytes)} / ${formatSize(transfer.total)}`,
  };
}

export type TransferActionKind = 'accept' | 'reject' | 'cancel' | 'remove';

export interface TransferAction {
  kind: TransferActionKind;
  label: string;
  primary: boolean;
  disabled: boolean;
  title?: string;
}

const ACCEPT_BLOCKED_TITLE = '速度チェックが終了してから受信できます';
const REMOVE_TITLE = '転送履歴を削除（保存済みファイルは残ります）';

/**
 * The buttons of a card. A speed check blocks only receiving: the native side
 * refuses an acceptance while one runs, but a rejection never competes with it.
 */
export function transferActions(transfer: Transfer, speedActive: boolean, busy: boolean): TransferAction[] {
  if (!transfer.outgoing && transfer.status === 'offered') {
    const accept: TransferAction = { kind: 'accept', label: '受信', primary: true, disabled: busy || speedActive };
    if (speedActive) accept.title = ACCEPT_BLOCKED_TITLE;
    return [accept, { kind: 'reject', label: '拒否', primary: false, disabled: busy }];
  }
  if (isActiveTransfer(transfer.status)) {
    return [{ kind: 'cancel', label: '中止', primary: false, disabled: busy }];
  }
  return [{ kind: 'remove', label: '削除', primary: false, disabled: busy, title: REMOVE_TITLE }];
}

// View-wide rules of the main window that do not belong to one peer or one
// conversation: the window title, the listening summary, the banner of a
// data folder too full to take peers' messages, when an incoming
// speed-check request opens the dialog by itself, and the shapes of what the
// view hands to the speed-check dialog and receives from the shell's drops.

import type { CommandArgs } from './client';
import type { InterfaceStatus, LowSpace, Peer } from './snapshot';
import type { SpeedView } from './speed';
import { formatSize } from './transfers';

export const APP_NAME = 'Tovik LAN Messenger';

/** The unread count that a peer's row shows: none for the conversation read as it comes (`readPeerId`). */
export function shownUnread(peer: Pick<Peer, 'deviceId' | 'unread'>, readPeerId: string): number {
  return peer.deviceId === readPeerId ? 0 : peer.unread;
}

/** Unread messages of every peer, also of those the search hides. */
export function unreadTotal(peers: readonly Pick<Peer, 'deviceId' | 'unread'>[], readPeerId = ''): number {
  return peers.reduce((sum, p) => sum + shownUnread(p, readPeerId), 0);
}

export function windowTitle(unread: number): string {
  return unread > 0 ? `(${unread}) ${APP_NAME}` : APP_NAME;
}

/**
 * The line under the own presence. One interface may listen on several
 * addresses; it counts once.
 */
export function listeningSummary(running: boolean, interfaces: readonly InterfaceStatus[]): string {
  if (!running) return '受信停止中';
  const names = new Set(interfaces.filter((i) => i.listening).map((i) => i.name));
  return `${names.size} インターフェースで受信中`;
}

/** The banner while peers' messages are turned away for lack of space; empty while there is room. */
export function lowSpaceText(low: LowSpace | null): string {
  if (!low) return '';
  return (
    `空き容量が不足しているため、メッセージを受信できません。${low.folder} のあるディスクに ` +
    `${formatSize(low.floor)} 以上の空きが必要です（現在 ${formatSize(low.free)}）`
  );
}

/**
 * The peer for which an incoming request opens the dialog by itself, or null.
 * Each check id opens it once (a dialog that the user closed stays closed);
 * a request from a device that the snapshot does not list yet waits until it
 * is listed, whatever the search shows.
 */
export function offeringPeer(
  speed: SpeedView | null,
  peers: readonly Peer[],
  lastOfferedCheckId: string,
): Peer | null {
  if (!speed || speed.outgoing || speed.status !== 'offered' || speed.checkId === lastOfferedCheckId) return null;
  return peers.find((p) => p.deviceId === speed.peerId) ?? null;
}

/** The commands that the speed-check dialog runs through the main view. */
export type DialogCommand = 'start_speed_check' | 'decide_speed_check';

/** What the main view passes to the speed-check dialog. */
export interface SpeedDialogProps {
  /** Taken when the dialog opened; later snapshots do not change it. */
  peer: Peer;
  /** The last speed view when it is about `peer`, else null. */
  session: SpeedView | null;
  /** Some check is offered, accepted or running, with any peer. */
  occupied: boolean;
  busy: boolean;
  commandError: string;
  oncommand: <C extends DialogCommand>(cmd: C, args: CommandArgs<C>) => void;
  onclose: () => void;
}

/** A notification of the shell's "drag-drop" event; only "drop" is used. */
export interface DragDropPayload {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths?: string[];
}

// The speed-check dialog as the chat view drives it: whether it is open, the
// peer it is about, the error of its last command, and its opening by itself
// when a peer requests a check. The check itself is the native side's; the
// chat view polls it and hands each answer in. SpeedCheckDialog.svelte shows
// one opening; `opening` counts them, so that each mounts a new dialog.

import { offeringPeer, type DialogCommand } from '../../lib/chat';
import { command, type CommandArgs, type ShellClient } from '../../lib/client';
import type { CommandWrapper } from '../../lib/frame';
import type { Peer } from '../../lib/snapshot';
import type { SpeedView } from '../../lib/speed';

/** What the dialog needs of the chat view around it. */
export interface SpeedDialogHost {
  readonly client: ShellClient;
  readonly run: CommandWrapper;
  /** The last answer of "speed_snapshot"; null while no check exists. */
  speed(): SpeedView | null;
  /** One poll of "speed_snapshot", skipped while another one is pending. */
  speedPoll(): Promise<void>;
  /** The chat view's alert text. */
  error(): string;
}

export class SpeedDialogModel {
  /**
   * The peer as it was when the dialog opened; later snapshots do not change
   * it. Null while the dialog is closed.
   */
  #peer = $state.raw<Peer | null>(null);
  #error = $state('');
  #opening = $state(0);
  readonly #host: SpeedDialogHost;
  // Nothing is drawn from it, so it is not state.
  #lastOfferedCheckId = '';

  /** The speed view when it is about the dialog's peer, else null. */
  readonly session = $derived.by(() => {
    const speed = this.#host.speed();
    return speed !== null && this.#peer !== null && speed.peerId === this.#peer.deviceId ? speed : null;
  });

  constructor(host: SpeedDialogHost) {
    this.#host = host;
  }

  get open(): boolean {
    return this.#peer !== null;
  }

  get peer(): Peer | null {
    return this.#peer;
  }

  /** The error of the dialog's last command; empty when there is none. */
  get error(): string {
    return this.#error;
  }

  get opening(): number {
    return this.#opening;
  }

  show(peer: Peer): void {
    this.#peer = peer;
    this.#error = '';
    this.#opening += 1;
  }

  close(): void {
    this.#peer = null;
  }

  /**
   * Opens the dialog for an incoming request, once per check id, also over a
   * dialog open for another peer. A request from a device that `peers` does
   * not list yet is left for a later poll.
   */
  noticeRequest(speed: SpeedView | null, peers: readonly Peer[]): void {
    const offering = offeringPeer(speed, peers, this.#lastOfferedCheckId);
    if (speed && offering) {
      this.#lastOfferedCheckId = speed.checkId;
      this.show(offering);
    }
  }

  // Each command is followed by a speed poll inside the wrapper, and the
  // dialog shows the alert as it stands afterwards.
  async runCommand<C extends DialogCommand>(cmd: C, args: CommandArgs<C>): Promise<void> {
    this.#error = '';
    await this.#host.run(async () => {
      await command<DialogCommand>(this.#host.client, cmd, args);
      await this.#host.speedPoll();
    });
    this.#error = this.#host.error();
  }
}

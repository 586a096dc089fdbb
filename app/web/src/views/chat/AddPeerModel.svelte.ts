// The add-peer form: a peer added by its IPv4 address and port, for a device
// that discovery does not bring into the list. Every opening starts from an
// empty host and the configured port; "add_peer" runs through the chat view's
// command wrapper, and a success opens the new peer's conversation and closes
// the form. A failure keeps the form open with what the user typed.
// AddPeerModal.svelte lays it out and binds the two fields.

import { command, type ShellClient } from '../../lib/client';
import type { CommandWrapper } from '../../lib/frame';

/** The port of the add-peer form before any snapshot has told the configured one. */
export const DEFAULT_PORT = 24250;

/** What the form needs of the chat view around it. */
export interface AddPeerHost {
  readonly client: ShellClient;
  readonly run: CommandWrapper;
  /** The port of the settings, when a snapshot has told it. */
  configuredPort(): number | null | undefined;
  /** Opens the added peer's conversation; the wrapper's refresh then loads it. */
  added(deviceId: string): void;
}

export class AddPeerModel {
  #open = $state(false);
  /** Sent exactly as typed: the command decides what an address is. */
  host = $state('');
  /** null while the field is empty or holds no number; the command refuses it. */
  port = $state<number | null>(DEFAULT_PORT);

  readonly #view: AddPeerHost;

  constructor(view: AddPeerHost) {
    this.#view = view;
  }

  get open(): boolean {
    return this.#open;
  }

  show(): void {
    this.host = '';
    this.port = this.#view.configuredPort() ?? DEFAULT_PORT;
    this.#open = true;
  }

  close(): void {
    this.#open = false;
  }

  connect(): Promise<void> {
    const host = this.host;
    const port = this.port;
    return this.#view.run(async () => {
      const peer = await command(this.#view.client, 'add_peer', { host, port });
      // Opened even when the search hides its row.
      this.#view.added(peer.deviceId);
      this.#open = false;
    });
  }
}

// The files waiting to be offered to the selected peer: picked with the
// native file picker or dropped onto the window, offered with "offer_files".
// The chat view composes it and empties it whenever the conversation changes;
// AttachmentsBox.svelte shows it.

import type { DragDropPayload } from '../../lib/chat';
import { command, type ShellClient } from '../../lib/client';
import type { CommandWrapper } from '../../lib/frame';

/** What the attachments need of the chat view around them. */
export interface AttachmentsHost {
  readonly client: ShellClient;
  readonly run: CommandWrapper;
  /** The selected peer's device id; empty when none is selected. */
  selectedPeerId(): string;
  /**
   * Whether attachments are taken now: a conversation with another device is
   * open on the chat page. Anywhere else there is nobody to offer them to.
   */
  takesAttachments(): boolean;
  /** Empties the alert text, as the start of a wrapped action does. */
  clearAlert(): void;
}

export class AttachmentsModel {
  /** Full paths in the order added; the same path may appear twice and is then offered twice. */
  #paths = $state.raw<string[]>([]);

  readonly #host: AttachmentsHost;

  constructor(host: AttachmentsHost) {
    this.#host = host;
  }

  get paths(): string[] {
    return this.#paths;
  }

  /** Empties the list; the view does so whenever the conversation changes. */
  empty(): void {
    this.#paths = [];
  }

  // "取り消す": the user leaves these files out, and with them the alert
  // that a refused offer of them left. Not wrapped: it calls nothing and
  // works while a command runs.
  clear(): void {
    this.#paths = [];
    this.#host.clearAlert();
  }

  private append(paths: string[]): void {
    this.#paths = [...this.#paths, ...paths];
  }

  // Not held back by busy, an open modal or the dialog: a drop is the user's
  // own gesture and calls nothing. Folders pass too; "offer_files" decides.
  drop(payload: DragDropPayload): void {
    if (payload.type === 'drop' && this.#host.takesAttachments()) this.append(payload.paths ?? []);
  }

  pick(): Promise<void> {
    const peerId = this.#host.selectedPeerId();
    return this.#host.run(async () => {
      const picked = await this.#host.client.openDialog({ multiple: true, directory: false });
      if (!picked) return;
      // Files picked for one conversation never land in another one.
      if (this.#host.selectedPeerId() !== peerId || !this.#host.takesAttachments()) return;
      this.append(Array.isArray(picked) ? picked : [picked]);
    });
  }

  // A success empties the whole list, also what was dropped while the offer
  // was pending; a failure keeps it for another try.
  offer(): Promise<void> {
    return this.#host.run(async () => {
      await command(this.#host.client, 'offer_files', { peerId: this.#host.selectedPeerId(), paths: this.#paths });
      this.#paths = [];
    });
  }
}

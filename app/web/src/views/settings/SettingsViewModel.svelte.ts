// The settings window's state, its poll and its actions; SettingsView.svelte
// lays it out.
//
// The form is filled from the first snapshot only; later polls refresh what
// the native side owns (interfaces, discovery error, peers) and never what the
// user may be editing. The snapshot is held as an immutable value in which the
// parts that did not change since the previous poll are the previous objects,
// so an unchanged interface list or peer list is not drawn again. The window
// of preview mode is closed through the `SettingsPage` handed in, so the
// model runs without any DOM.

import { tick } from 'svelte';
import { command, type ShellClient } from '../../lib/client';
import { CommandView } from '../../lib/command-view.svelte';
import type { SettingsPage } from '../../lib/page';
import { PollGuard } from '../../lib/poll';
import { defaultSettings, interfaceRows, type InterfaceRow } from '../../lib/settings';
import { reuseSnapshot, type Snapshot } from '../../lib/snapshot';

export const POLL_INTERVAL_MS = 2000;

const NONE: readonly never[] = [];

/** The peer that the confirmation modal is about. */
export interface DeletionTarget {
  id: string;
  displayName: string;
}

export class SettingsViewModel extends CommandView {
  /** Taken once: the shell marks its pages before any script runs. */
  readonly inShell: boolean;

  #snapshot = $state.raw<Snapshot | null>(null);
  #target = $state.raw<DeletionTarget | null>(null);
  #loaded = $state(false);

  // What the form edits.
  /** The editable copy of the settings, taken from the first snapshot. */
  settings = $state(defaultSettings());
  nameDraft = $state('');
  selectedPeer = $state('');

  // A part of the snapshot that the poll kept is the same object, so what is
  // derived from it alone is not recomputed.
  private readonly interfaces = $derived(this.#snapshot?.interfaces ?? NONE);
  readonly rows = $derived<InterfaceRow[]>(interfaceRows(this.interfaces));
  readonly ownDeviceId = $derived(this.#snapshot?.identity.deviceId);
  readonly formDisabled = $derived(this.busy || !this.#loaded);
  readonly commandsDisabled = $derived.by(() => this.formDisabled || !this.inShell);

  // Ended on unmount, so that answers arriving afterwards change nothing.
  private readonly polls: PollGuard;
  private readonly client: ShellClient;
  private readonly page: SettingsPage;

  readonly run = this.commandWrapper({ reload: () => this.refresh(), clearsNotice: true });

  // Polls are not guarded against each other: the answer that arrives last wins.
  private readonly poll: () => Promise<void>;

  constructor(client: ShellClient, page: SettingsPage) {
    super();
    this.client = client;
    this.page = page;
    this.inShell = client.inShell();
    this.#loaded = !this.inShell;
    this.polls = new PollGuard(this.inShell, (text) => (this.error = text));
    this.poll = this.polls.poll(() => this.loadSnapshot(), { overlaps: true, skipWhile: () => this.busy });
  }

  get snapshot(): Snapshot | null {
    return this.#snapshot;
  }
  /** The peer whose history the confirmation asks about; null while it is not shown. */
  get target(): DeletionTarget | null {
    return this.#target;
  }
  get loaded(): boolean {
    return this.#loaded;
  }

  /** Loads the form and starts the poll; the returned function stops it. */
  mount(): () => void {
    void this.firstLoad();
    const timer = setInterval(() => void this.poll(), POLL_INTERVAL_MS);
    return () => {
      this.polls.end();
      clearInterval(timer);
    };
  }

  private take(snapshot: Snapshot): void {
    this.#snapshot = reuseSnapshot(this.#snapshot, snapshot);
  }

  // An answer arriving after unmount changes nothing. A failure is the
  // caller's to show: the poll's guard shows it, and so does the command
  // wrapper for its reload.
  private async loadSnapshot(): Promise<void> {
    const snapshot = await command(this.client, 'snapshot');
    if (this.polls.live) this.take(snapshot);
  }

  // The wrapper's reload: a failure is the command's, shown by the wrapper.
  private async refresh(): Promise<void> {
    if (!this.inShell || !this.polls.live) return;
    await this.loadSnapshot();
  }

  private firstLoad(): Promise<void> {
    return this.run(async () => {
      if (this.inShell) {
        const snapshot = await command(this.client, 'snapshot');
        if (!this.polls.live) return;
        this.take(snapshot);
        this.settings = structuredClone(snapshot.settings);
        this.nameDraft = snapshot.settings.displayName;
      }
      this.#loaded = true;
    });
  }

  saveName(): Promise<void> {
    return this.run(async () => {
      const saved = await command(this.client, 'set_display_name', { displayName: this.nameDraft });
      this.nameDraft = saved.displayName;
      this.settings.displayName = saved.displayName;
      this.notice = '名前を変更しました';
    });
  }

  // The native side takes only the port from this record.
  savePort(): Promise<void> {
    return this.run(async () => {
      await command(this.client, 'save_settings', { settings: $state.snapshot(this.settings) });
      this.notice = 'ポートを保存しました';
    });
  }

  toggleInterface(row: InterfaceRow): Promise<void> {
    return this.run(async () => {
      await command(this.client, 'set_interface_enabled', { name: row.name, enabled: !row.enabled });
    });
  }

  askToDelete(): void {
    const peer = this.#snapshot?.peers.find((p) => p.deviceId === this.selectedPeer);
    if (peer) this.#target = { id: peer.deviceId, displayName: peer.displayName };
  }

  cancelDelete(): void {
    this.#target = null;
  }

  // The question goes before the command starts: the command's busy flag
  // disables the opener, which could then not take the focus back. Resolves
  // once the deletion has ended, true unless there was nothing to answer.
  async confirmDelete(): Promise<boolean> {
    const target = this.#target;
    if (!target || this.busy) return false;
    this.#target = null;
    await tick();
    await this.run(async () => {
      await command(this.client, 'delete_history', { peerId: target.id });
      this.notice = `「${target.displayName}」との履歴を削除しました`;
      this.selectedPeer = '';
    });
    return true;
  }

  closeWindow(): Promise<void> {
    return this.run(async () => {
      if (this.inShell) await this.client.closeWindow();
      else this.page.closeWindow();
    });
  }
}

// The settings window's state, its poll and its actions; SettingsView.svelte
// lays it out.
//
// The form is filled from the first snapshot only; later polls refresh what
// the native side owns (interfaces, discovery error, peers) and never what the
// user may be editing. The snapshot is held as an immutable value in which the
// parts that did not change since the previous poll are the previous objects,
// so an unchanged interface list or peer list is not drawn again.

import { command, type ShellClient } from '../../lib/client';
import { createCommandWrapper, errorText } from '../../lib/frame';
import { defaultSettings, interfaceRows, type InterfaceRow } from '../../lib/settings';
import { reuseSnapshot, type Snapshot } from '../../lib/snapshot';

export const POLL_INTERVAL_MS = 2000;

const NONE: readonly never[] = [];

/** The peer that the confirmation modal is about. */
export interface DeletionTarget {
  id: string;
  displayName: string;
}

export class SettingsViewModel {
  /** Taken once: the shell marks its pages before any script runs. */
  readonly inShell: boolean;

  snapshot = $state.raw<Snapshot | null>(null);
  /** The editable copy of the settings, taken from the first snapshot. */
  settings = $state(defaultSettings());
  nameDraft = $state('');
  selectedPeer = $state('');
  target = $state<DeletionTarget | null>(null);
  busy = $state(false);
  loaded = $state(false);
  error = $state('');
  notice = $state('');

  // A part of the snapshot that the poll kept is the same object, so what is
  // derived from it alone is not recomputed.
  private readonly interfaces = $derived(this.snapshot?.interfaces ?? NONE);
  readonly rows = $derived<InterfaceRow[]>(interfaceRows(this.interfaces));
  readonly ownDeviceId = $derived(this.snapshot?.identity.deviceId);
  readonly formDisabled = $derived(this.busy || !this.loaded);
  readonly commandsDisabled = $derived.by(() => this.formDisabled || !this.inShell);

  // Cleared on unmount, so that answers arriving afterwards change nothing.
  private mounted = false;
  private readonly client: ShellClient;

  readonly run = createCommandWrapper(this, { reload: () => this.refresh(), clearsNotice: true });

  constructor(client: ShellClient) {
    this.client = client;
    this.inShell = client.inShell();
    this.loaded = !this.inShell;
  }

  /** Loads the form and starts the poll; the returned function stops it. */
  mount(): () => void {
    this.mounted = true;
    void this.firstLoad();
    const timer = setInterval(() => void this.poll(), POLL_INTERVAL_MS);
    return () => {
      this.mounted = false;
      clearInterval(timer);
    };
  }

  private take(snapshot: Snapshot): void {
    this.snapshot = reuseSnapshot(this.snapshot, snapshot);
  }

  private async refresh(): Promise<void> {
    if (!this.inShell || !this.mounted) return;
    const snapshot = await command(this.client, 'snapshot');
    if (this.mounted) this.take(snapshot);
  }

  private firstLoad(): Promise<void> {
    return this.run(async () => {
      if (this.inShell) {
        const snapshot = await command(this.client, 'snapshot');
        if (!this.mounted) return;
        this.take(snapshot);
        this.settings = structuredClone(snapshot.settings);
        this.nameDraft = snapshot.settings.displayName;
      }
      this.loaded = true;
    });
  }

  // Polls are not guarded against each other: the answer that arrives last wins.
  private async poll(): Promise<void> {
    if (this.busy || !this.inShell) return;
    try {
      const snapshot = await command(this.client, 'snapshot');
      if (this.mounted) this.take(snapshot);
    } catch (reason) {
      if (this.mounted) this.error = errorText(reason);
    }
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
    const peer = this.snapshot?.peers.find((p) => p.deviceId === this.selectedPeer);
    if (peer) this.target = { id: peer.deviceId, displayName: peer.displayName };
  }

  cancelDelete(): void {
    this.target = null;
  }

  confirmDelete(): void {
    const target = this.target;
    if (!target || this.busy) return;
    this.target = null;
    void this.run(async () => {
      await command(this.client, 'delete_history', { peerId: target.id });
      this.notice = `「${target.displayName}」との履歴を削除しました`;
      this.selectedPeer = '';
    });
  }

  closeWindow(): Promise<void> {
    return this.run(async () => {
      if (this.inShell) await this.client.closeWindow();
      else window.close();
    });
  }
}

// The main window's state, its polls and its actions; the components under
// views/chat only lay it out.
//
// Everything shown comes from polling: "snapshot" every 2000 ms (followed by
// the open conversation's newest page) and "speed_snapshot" every 250 ms.
// Each poll is skipped, never queued, while its previous call is pending, so
// a slow native side never piles calls up. User actions run one at a time
// through the command wrapper; the polls, choosing a peer and typing go on
// beside it.
//
// The answers of the polls are held as immutable values, and every record
// that equals the previous poll's is the previous object: rows and cards of
// unchanged records are neither recomputed nor drawn again.

import { tick } from 'svelte';
import { listeningSummary, offeringPeer, unreadTotal, windowTitle, type DialogCommand, type DragDropPayload } from '../../lib/chat';
import { command, type CommandArgs, type ShellClient, type Unlisten } from '../../lib/client';
import { CompositionGuard } from '../../lib/composition';
import { isNearEnd, mergeHistory, newestChanged, type Message } from '../../lib/conversation';
import { createCommandWrapper, errorText } from '../../lib/frame';
import { isOwnDevice, listedRows, peerRows, type PeerRow } from '../../lib/peers';
import { reuseRecords, reuseValue } from '../../lib/reuse';
import { reuseSnapshot, type Peer, type Presence, type Snapshot } from '../../lib/snapshot';
import { isActiveCheck, type SpeedView } from '../../lib/speed';
import { isBlank } from '../../lib/text';
import { activeTransferCount, shownTransfers, type TransferPage } from '../../lib/transfers';

export const SNAPSHOT_INTERVAL_MS = 2000;
export const SPEED_INTERVAL_MS = 250;
/** The port of the add-peer modal before any snapshot has told the configured one. */
export const DEFAULT_PORT = 24250;

export type Page = TransferPage;

const NONE: readonly never[] = [];

/** The parts of a key press that decide whether Enter sends. */
export type ComposerKey = Pick<KeyboardEvent, 'key' | 'shiftKey' | 'isComposing' | 'keyCode' | 'preventDefault'>;

export class ChatViewModel {
  /** Taken once: the shell marks its pages before any script runs. */
  readonly inShell: boolean;

  snapshot = $state.raw<Snapshot | null>(null);
  /** Every snapshot peer with what its row shows; rebuilt per poll from the previous rows. */
  peerRows = $state.raw<PeerRow[]>([]);
  selectedPeerId = $state('');
  page = $state<Page>('chat');
  search = $state('');
  /** Unsent text per device id; kept while another peer is chosen. */
  drafts = $state<Record<string, string>>({});
  /** The loaded part of the selected peer's history, oldest first. */
  messages = $state.raw<Message[]>([]);
  olderLoaded = $state(false);
  busy = $state(false);
  error = $state('');
  notice = $state('');
  /** Files waiting to be offered to the selected peer; emptied whenever the peer changes. */
  attachments = $state.raw<string[]>([]);
  addPeerOpen = $state(false);
  addPeerHost = $state('');
  addPeerPort = $state<number | null>(DEFAULT_PORT);
  speed = $state.raw<SpeedView | null>(null);
  dialogOpen = $state(false);
  /** The peer as it was when the dialog opened; later snapshots do not change it. */
  dialogPeer = $state.raw<Peer | null>(null);
  dialogError = $state('');
  /** Counts the openings, so that each one mounts a new dialog. */
  dialogOpening = $state(0);

  /** The scrolling history of the open conversation, bound by the conversation. */
  history: HTMLElement | undefined = undefined;
  readonly composition = new CompositionGuard();

  // Nothing is drawn from these, so they are not state.
  private lastOfferedCheckId = '';
  private refreshing = false;
  private speedPolling = false;
  // Set at unmount: answers that arrive afterwards change nothing.
  private ended = false;
  private stopDrops: Unlisten | undefined;

  // A part of the snapshot that the poll kept is the same object, so what is
  // derived from it alone is not recomputed.
  private readonly peers = $derived(this.snapshot?.peers ?? NONE);
  private readonly transfers = $derived(this.snapshot?.transfers ?? NONE);
  private readonly interfaces = $derived(this.snapshot?.interfaces ?? NONE);

  readonly ownDeviceId = $derived(this.snapshot?.identity.deviceId);
  readonly selectedPeer = $derived(this.peers.find((p) => p.deviceId === this.selectedPeerId));
  readonly ownConversation = $derived(
    this.selectedPeer !== undefined && isOwnDevice(this.selectedPeer, this.ownDeviceId),
  );
  readonly listedRows = $derived(listedRows(this.peerRows, this.search));
  readonly running = $derived(this.snapshot?.running ?? false);
  readonly storedPresence = $derived<Presence>(this.snapshot?.settings.presence ?? 'online');
  readonly displayName = $derived(this.snapshot?.settings.displayName ?? 'このPC');
  readonly listening = $derived(listeningSummary(this.running, this.interfaces));
  readonly transferCount = $derived(activeTransferCount(this.transfers));
  readonly speedActive = $derived(isActiveCheck(this.speed));
  readonly shown = $derived(shownTransfers(this.transfers, this.page, this.selectedPeerId));
  readonly draft = $derived(this.drafts[this.selectedPeerId] ?? '');
  readonly dialogSession = $derived(
    this.speed !== null && this.dialogPeer !== null && this.speed.peerId === this.dialogPeer.deviceId
      ? this.speed
      : null,
  );
  readonly title = $derived(windowTitle(unreadTotal(this.peers)));

  readonly run = createCommandWrapper(this, { reload: () => this.refresh(), clearsNotice: false });

  private readonly client: ShellClient;

  constructor(client: ShellClient) {
    this.client = client;
    this.inShell = client.inShell();
  }

  /** Starts the polls and, in the shell, the first refresh; the returned function stops everything. */
  mount(): () => void {
    const snapshots = setInterval(() => void this.refresh(), SNAPSHOT_INTERVAL_MS);
    const speeds = setInterval(() => void this.speedPoll(), SPEED_INTERVAL_MS);
    if (this.inShell) void this.start();
    return () => {
      this.ended = true;
      clearInterval(snapshots);
      clearInterval(speeds);
      this.composition.dispose();
      if (this.stopDrops) endDrops(this.stopDrops);
      this.stopDrops = undefined;
    };
  }

  private async start(): Promise<void> {
    await this.refresh();
    if (this.ended) return;
    try {
      const stop = await this.client.listen<DragDropPayload>('drag-drop', (payload) => this.onDragDrop(payload));
      if (this.ended) endDrops(stop);
      else this.stopDrops = stop;
    } catch (reason) {
      if (!this.ended) this.error = errorText(reason);
    }
  }

  async scrollToEnd(): Promise<void> {
    await tick();
    if (this.history) this.history.scrollTop = this.history.scrollHeight;
  }

  async refresh(): Promise<void> {
    if (!this.inShell || this.refreshing || this.ended) return;
    this.refreshing = true;
    try {
      const snapshot = await command(this.client, 'snapshot');
      if (this.ended) return;
      this.takeSnapshot(snapshot);
      // The snapshot lists the own device first, so the view opens on the notes to self.
      if (this.selectedPeerId === '' && snapshot.peers.length > 0) this.selectedPeerId = snapshot.peers[0].deviceId;
      if (this.selectedPeerId !== '' && this.page === 'chat') await this.loadConversation(this.selectedPeerId);
    } catch (reason) {
      // A poll never clears the alert: its error stays until dismissed or the next command.
      if (!this.ended) this.error = errorText(reason);
    } finally {
      this.refreshing = false;
    }
  }

  private takeSnapshot(next: Snapshot): void {
    const snapshot = reuseSnapshot(this.snapshot, next);
    this.snapshot = snapshot;
    this.peerRows = peerRows(snapshot.peers, snapshot, this.peerRows);
  }

  private async loadConversation(peerId: string): Promise<void> {
    const newest = await command(this.client, 'list_messages', { peerId });
    if (this.ended || this.selectedPeerId !== peerId) return;
    // Measured before the new messages are drawn: a user who scrolled up keeps the place.
    const follow = isNearEnd(this.history) && newestChanged(this.messages, newest);
    this.messages = reuseMessages(this.messages, mergeHistory(this.messages, newest, this.olderLoaded));
    if (follow) await this.scrollToEnd();
    // Read only counts when someone could have read it.
    if (document.hasFocus()) await command(this.client, 'mark_read', { peerId });
  }

  async speedPoll(): Promise<void> {
    if (!this.inShell || this.speedPolling || this.ended) return;
    this.speedPolling = true;
    try {
      const speed = reuseValue(this.speed ?? undefined, await command(this.client, 'speed_snapshot'));
      if (this.ended) return;
      this.speed = speed;
      const offering = offeringPeer(speed, this.snapshot?.peers ?? [], this.lastOfferedCheckId);
      if (speed && offering) {
        this.lastOfferedCheckId = speed.checkId;
        this.openSpeedDialog(offering);
      }
    } catch (reason) {
      if (!this.ended) this.error = errorText(reason);
    } finally {
      this.speedPolling = false;
    }
  }

  openSpeedDialog(peer: Peer): void {
    this.dialogPeer = peer;
    this.dialogError = '';
    this.dialogOpening += 1;
    this.dialogOpen = true;
  }

  closeSpeedDialog(): void {
    this.dialogOpen = false;
  }

  // The dialog's commands: each is followed by a speed poll inside the wrapper,
  // and the dialog shows the alert as it stands afterwards.
  async runDialogCommand<C extends DialogCommand>(cmd: C, args: CommandArgs<C>): Promise<void> {
    this.dialogError = '';
    await this.run(async () => {
      await command<DialogCommand>(this.client, cmd, args);
      await this.speedPoll();
    });
    this.dialogError = this.error;
  }

  /** Opens a conversation on the chat page with nothing loaded or attached yet. */
  private openConversation(peerId: string): void {
    this.selectedPeerId = peerId;
    this.page = 'chat';
    this.messages = [];
    this.attachments = [];
    this.olderLoaded = false;
  }

  // Not wrapped: choosing a conversation works while a command runs.
  async choosePeer(peerId: string): Promise<void> {
    this.openConversation(peerId);
    await this.refresh();
    await this.scrollToEnd();
  }

  refreshPeers(): Promise<void> {
    return this.run(async () => {
      await command(this.client, 'refresh_peers');
    });
  }

  openSettings(): void {
    if (!this.inShell) {
      window.open('?view=settings', 'tovik-settings', 'width=680,height=760');
      return;
    }
    void this.run(async () => {
      await command(this.client, 'open_settings');
    });
  }

  /** Sends the picked presence; the selector then shows `storedPresence` again. */
  pickPresence(presence: Presence): Promise<void> {
    return this.run(async () => {
      await command(this.client, 'set_presence', { presence });
    });
  }

  toggleTransfers(): void {
    this.page = this.page === 'transfers' ? 'chat' : 'transfers';
  }

  // The scroll position stays: the older messages appear above what the user reads.
  loadOlder(): Promise<void> {
    return this.run(async () => {
      const first = this.messages[0];
      if (!first) return;
      const peerId = this.selectedPeerId;
      const older = await command(this.client, 'list_messages', { peerId, before: first.seq });
      if (this.selectedPeerId !== peerId) return;
      this.olderLoaded = true;
      this.messages = [...older, ...this.messages];
      if (older.length === 0) this.notice = 'これより前の履歴はありません';
    });
  }

  retry(message: Message): Promise<void> {
    const peerId = this.selectedPeerId;
    return this.run(async () => {
      await command(this.client, 'retry_message', { peerId, messageId: message.messageId });
    });
  }

  async send(): Promise<void> {
    if (!this.selectedPeer) return;
    const peerId = this.selectedPeer.deviceId;
    const text = this.drafts[peerId] ?? '';
    if (isBlank(text)) return;
    // Sent exactly as typed: the spaces and line breaks around it are the user's.
    await this.run(async () => {
      await command(this.client, 'send_message', { peerId, text });
      this.drafts[peerId] = '';
    });
    await this.scrollToEnd();
  }

  editDraft(text: string): void {
    this.drafts[this.selectedPeerId] = text;
  }

  composerKey(event: ComposerKey): void {
    if (event.key !== 'Enter' || event.shiftKey || this.composition.owns(event)) return;
    // No line break, also when the send is dropped because a command runs.
    event.preventDefault();
    void this.send();
  }

  openAddPeer(): void {
    this.addPeerHost = '';
    this.addPeerPort = this.snapshot?.settings.port ?? DEFAULT_PORT;
    this.addPeerOpen = true;
  }

  closeAddPeer(): void {
    this.addPeerOpen = false;
  }

  connect(): Promise<void> {
    const host = this.addPeerHost;
    const port = this.addPeerPort;
    return this.run(async () => {
      const peer = await command(this.client, 'add_peer', { host, port });
      // Opened even when the search hides its row; the wrapper's refresh loads it.
      this.openConversation(peer.deviceId);
      this.addPeerOpen = false;
    });
  }

  // ── Transfer half: the file picker, dropped files, offering, the cards ──

  // Attachments belong to the conversation with another device that is open
  // on the chat page; anywhere else there is nobody to offer them to.
  private takesAttachments(): boolean {
    return this.selectedPeer !== undefined && !this.ownConversation && this.page === 'chat';
  }

  private attach(paths: string[]): void {
    this.attachments = [...this.attachments, ...paths];
  }

  // Not held back by busy, an open modal or the dialog: a drop is the user's
  // own gesture and calls nothing. Folders pass too; "offer_files" decides.
  private onDragDrop(payload: DragDropPayload): void {
    if (payload.type === 'drop' && this.takesAttachments()) this.attach(payload.paths ?? []);
  }

  clearAttachments(): void {
    this.attachments = [];
  }

  attachFiles(): Promise<void> {
    const peerId = this.selectedPeerId;
    return this.run(async () => {
      const picked = await this.client.openDialog({ multiple: true, directory: false });
      if (!picked) return;
      // Files picked for one conversation never land in another one.
      if (this.selectedPeerId !== peerId || !this.takesAttachments()) return;
      this.attach(Array.isArray(picked) ? picked : [picked]);
    });
  }

  // A success empties the whole list, also what was dropped while the offer
  // was pending; a failure keeps it for another try.
  offerAttachments(): Promise<void> {
    return this.run(async () => {
      await command(this.client, 'offer_files', { peerId: this.selectedPeerId, paths: this.attachments });
      this.attachments = [];
    });
  }

  // Canceling the folder picker answers nothing: the offer stays open.
  acceptTransfer(transferId: string): Promise<void> {
    return this.run(async () => {
      const directory = await this.client.openDialog({ multiple: false, directory: true });
      if (typeof directory === 'string') await command(this.client, 'accept_transfer', { transferId, directory });
    });
  }

  private transferCommand(cmd: 'reject_transfer' | 'cancel_transfer' | 'remove_transfer') {
    return (transferId: string): void =>
      void this.run(async () => {
        await command(this.client, cmd, { transferId });
      });
  }

  readonly rejectTransfer = this.transferCommand('reject_transfer');
  readonly cancelTransfer = this.transferCommand('cancel_transfer');
  readonly removeTransfer = this.transferCommand('remove_transfer');

  clearFinishedTransfers(): Promise<void> {
    return this.run(async () => {
      await command(this.client, 'clear_finished_transfers');
    });
  }
}

/** The merged history with every message that equals a loaded one (same `seq`, same content) kept as loaded. */
function reuseMessages(loaded: readonly Message[], merged: Message[]): Message[] {
  return reuseRecords(loaded, merged, (m) => m.seq);
}

// After unmount there is no alert left to show a failure in.
function endDrops(stop: Unlisten): void {
  stop().catch(() => {});
}

// The main window's state, its polls and its actions; the components under
// views/chat only lay it out. Three parts are models of their own, composed
// here: the attachments (AttachmentsModel), the add-peer form (AddPeerModel)
// and the speed-check dialog (SpeedDialogModel). The document is reached only
// through the `ChatPage` handed in: the history's scrolling, the window's
// focus and the settings window of preview mode.
//
// Everything shown comes from polling: "snapshot" every 2000 ms (followed by
// the open conversation's newest page, and the pages between it and older
// history loaded on request when a burst outran one page) and "speed_snapshot" every 250 ms.
// Each poll is skipped, never queued, while its previous call is pending, so
// a slow native side never piles calls up. User actions run one at a time
// through the command wrapper; the polls, choosing a peer and typing go on
// beside it.
//
// The answers of the polls are held as immutable values, and every record
// that equals the previous poll's is the previous object: rows and cards of
// unchanged records are neither recomputed nor drawn again.

import { tick } from 'svelte';
import { listeningSummary, unreadTotal, windowTitle, type DragDropPayload } from '../../lib/chat';
import { command, type ShellClient, type Unlisten } from '../../lib/client';
import { CommandView } from '../../lib/command-view.svelte';
import { CompositionGuard } from '../../lib/composition';
import {
  isNearEnd,
  keptPlace,
  MAX_GAP_PAGES,
  measure,
  meetsLoaded,
  mergeHistory,
  newestChanged,
  PAGE_SIZE,
  scrollCause,
  type Measures,
  type Message,
} from '../../lib/conversation';
import { errorText } from '../../lib/frame';
import type { ChatPage } from '../../lib/page';
import { isOwnDevice, listedRows, peerRows, type PeerRow } from '../../lib/peers';
import { PollGuard, type Poll } from '../../lib/poll';
import { reuseRecords, reuseValue } from '../../lib/reuse';
import { reuseSnapshot, type Presence, type Snapshot } from '../../lib/snapshot';
import { isActiveCheck, type SpeedView } from '../../lib/speed';
import { isBlank } from '../../lib/text';
import { activeTransferCount, shownTransfers, type TransferPage } from '../../lib/transfers';
import { AddPeerModel } from './AddPeerModel.svelte';
import { AttachmentsModel } from './AttachmentsModel.svelte';
import { SpeedDialogModel } from './SpeedDialogModel.svelte';

export const SNAPSHOT_INTERVAL_MS = 2000;
export const SPEED_INTERVAL_MS = 250;

export type Page = TransferPage;

const NONE: readonly never[] = [];

/** A refresh's newest messages and how they join the loaded ones. */
interface Refreshed {
  /** The newest page, after the pages read back from it, oldest first. */
  run: Message[];
  /** Whether the loaded messages older than the run stay in front of it. */
  keepsOlder: boolean;
  /** The burst was too long to read through: the view starts again from the newest page. */
  dropsOlder?: boolean;
}

/** The parts of a key press that decide whether Enter sends. */
export type ComposerKey = Pick<KeyboardEvent, 'key' | 'shiftKey' | 'isComposing' | 'keyCode' | 'preventDefault'>;

export class ChatViewModel extends CommandView {
  /** Taken once: the shell marks its pages before any script runs. */
  readonly inShell: boolean;

  #snapshot = $state.raw<Snapshot | null>(null);
  /** Every snapshot peer with what its row shows; rebuilt per poll from the previous rows. */
  #peerRows = $state.raw<PeerRow[]>([]);
  #selectedPeerId = $state('');
  #page = $state<Page>('chat');
  /** Unsent text per device id; kept while another peer is chosen. */
  #drafts = $state<Record<string, string>>({});
  /** The loaded part of the selected peer's history, oldest first. */
  #messages = $state.raw<Message[]>([]);
  #olderLoaded = $state(false);
  /** Counts the openings of a conversation: an answer asked for before the latest one is stale, also for the same peer. */
  #opening = 0;
  /**
   * Whether the history is at its end: new messages then scroll into view
   * and are marked read. Only the user's own scrolling and the scroll to the
   * end change it; a history at its end stays there whatever its box or
   * its content does.
   */
  #atEnd = $state(true);
  /** The history's measures as last seen, which tell the user's scrolling from the engine's. */
  #seen: Measures | undefined;
  /**
   * The open conversation that the last refresh marked read; empty when it
   * marked none. Its "mark_read" came after that refresh's snapshot, so none
   * of the messages that the snapshot counts for it is unread any more.
   */
  #markedPeerId = $state('');
  #speed = $state.raw<SpeedView | null>(null);

  /** The filter of the peer list, as typed. */
  search = $state('');

  readonly composition = new CompositionGuard();

  private stopDrops: Unlisten | undefined;
  private readonly client: ShellClient;
  private readonly host: ChatPage;
  private readonly polls: PollGuard;

  // A part of the snapshot that the poll kept is the same object, so what is
  // derived from it alone is not recomputed.
  private readonly peers = $derived(this.#snapshot?.peers ?? NONE);
  private readonly transfers = $derived(this.#snapshot?.transfers ?? NONE);
  private readonly interfaces = $derived(this.#snapshot?.interfaces ?? NONE);

  readonly ownDeviceId = $derived(this.#snapshot?.identity.deviceId);
  readonly selectedPeer = $derived(this.peers.find((p) => p.deviceId === this.#selectedPeerId));
  readonly ownConversation = $derived(
    this.selectedPeer !== undefined && isOwnDevice(this.selectedPeer, this.ownDeviceId),
  );
  readonly listedRows = $derived(listedRows(this.#peerRows, this.search));
  readonly running = $derived(this.#snapshot?.running ?? false);
  readonly storedPresence = $derived<Presence>(this.#snapshot?.settings.presence ?? 'online');
  readonly displayName = $derived(this.#snapshot?.settings.displayName ?? 'このPC');
  readonly listening = $derived(listeningSummary(this.running, this.interfaces));
  readonly transferCount = $derived(activeTransferCount(this.transfers));
  readonly speedActive = $derived(isActiveCheck(this.#speed));
  readonly shown = $derived(shownTransfers(this.transfers, this.#page, this.#selectedPeerId));
  readonly draft = $derived(this.#drafts[this.#selectedPeerId] ?? '');
  readonly title = $derived(windowTitle(unreadTotal(this.peers, this.#markedPeerId)));

  readonly run = this.commandWrapper({ reload: () => this.refresh(), clearsNotice: false });

  /** "snapshot" and the open conversation's newest page (with the pages in between after a burst): at start, on the timer, after each command and on a choice of peer. */
  readonly refresh: Poll;
  /** "speed_snapshot": on the timer and after each command of the dialog. */
  readonly speedPoll: Poll;

  readonly attachments: AttachmentsModel;
  readonly addPeer: AddPeerModel;
  readonly speedDialog: SpeedDialogModel;

  constructor(client: ShellClient, page: ChatPage) {
    super();
    this.client = client;
    this.host = page;
    this.inShell = client.inShell();
    // A poll never clears the alert: its error stays until dismissed or the next command.
    this.polls = new PollGuard(this.inShell, (text) => (this.error = text));
    this.refresh = this.polls.poll(() => this.loadSnapshot(), { overlaps: false });
    this.speedPoll = this.polls.poll(() => this.loadSpeed(), { overlaps: false });
    const run = this.run;
    this.attachments = new AttachmentsModel({
      client,
      run,
      selectedPeerId: () => this.#selectedPeerId,
      takesAttachments: () => this.selectedPeer !== undefined && !this.ownConversation && this.#page === 'chat',
    });
    this.addPeer = new AddPeerModel({
      client,
      run,
      configuredPort: () => this.#snapshot?.settings.port,
      added: (deviceId) => this.openConversation(deviceId),
    });
    this.speedDialog = new SpeedDialogModel({
      client,
      run,
      speed: () => this.#speed,
      speedPoll: () => this.speedPoll(),
      error: () => this.error,
    });
  }

  get snapshot(): Snapshot | null {
    return this.#snapshot;
  }
  get peerRows(): PeerRow[] {
    return this.#peerRows;
  }
  get selectedPeerId(): string {
    return this.#selectedPeerId;
  }
  /** What the main area shows: the chat page or the transfers page. */
  get page(): Page {
    return this.#page;
  }
  get messages(): Message[] {
    return this.#messages;
  }
  get olderLoaded(): boolean {
    return this.#olderLoaded;
  }
  get atEnd(): boolean {
    return this.#atEnd;
  }
  /** The conversation whose row counts nothing: what the snapshot counts for it was marked read since. */
  get readPeerId(): string {
    return this.#markedPeerId;
  }
  get speed(): SpeedView | null {
    return this.#speed;
  }

  /** Starts the polls and, in the shell, the first refresh; the returned function stops everything. */
  mount(): () => void {
    const snapshots = setInterval(() => void this.refresh(), SNAPSHOT_INTERVAL_MS);
    const speeds = setInterval(() => void this.speedPoll(), SPEED_INTERVAL_MS);
    if (this.inShell) void this.start();
    return () => {
      this.polls.end();
      clearInterval(snapshots);
      clearInterval(speeds);
      this.composition.dispose();
      if (this.stopDrops) endDrops(this.stopDrops);
      this.stopDrops = undefined;
    };
  }

  private async start(): Promise<void> {
    await this.refresh();
    if (!this.polls.live) return;
    try {
      const stop = await this.client.listen<DragDropPayload>('drag-drop', (payload) => this.attachments.drop(payload));
      if (!this.polls.live) endDrops(stop);
      else this.stopDrops = stop;
    } catch (reason) {
      if (this.polls.live) this.error = errorText(reason);
    }
  }

  private async scrollToEnd(): Promise<void> {
    await tick();
    this.host.scrollHistoryToEnd();
    this.#atEnd = true;
    this.saw();
  }

  private saw(): void {
    const box = this.host.historyBox();
    if (box) this.#seen = measure(box);
  }

  /**
   * The history's box or its content changed size: the tray or the composer
   * grew or shrank, the window was resized, a message was drawn or rewrapped.
   * A history at its end stays there, so that the next message still scrolls
   * into view; one that the user scrolled up stays where it is.
   */
  historyResized(): void {
    if (this.#atEnd) this.host.scrollHistoryToEnd();
    this.saw();
  }

  /** The history scrolled: only a move of the user's own puts it at its end or takes it away. */
  historyScrolled(): void {
    const box = this.host.historyBox();
    if (!box) return;
    const cause = scrollCause(this.#seen, box);
    if (cause === 'size') return this.historyResized();
    if (cause === 'user') this.#atEnd = isNearEnd(box);
    this.saw();
  }

  private async loadSnapshot(): Promise<void> {
    const snapshot = await command(this.client, 'snapshot');
    if (!this.polls.live) return;
    this.takeSnapshot(snapshot);
    // The snapshot lists the own device first, so the view opens on the notes to self.
    if (this.#selectedPeerId === '' && snapshot.peers.length > 0) this.#selectedPeerId = snapshot.peers[0].deviceId;
    if (this.#selectedPeerId !== '' && this.#page === 'chat') await this.loadConversation(this.#selectedPeerId);
    else this.#markedPeerId = '';
  }

  private takeSnapshot(next: Snapshot): void {
    const snapshot = reuseSnapshot(this.#snapshot, next);
    this.#snapshot = snapshot;
    this.#peerRows = peerRows(snapshot.peers, snapshot, this.#peerRows);
  }

  private async loadConversation(peerId: string): Promise<void> {
    const current = this.answerCounts(peerId);
    const newest = await command(this.client, 'list_messages', { peerId });
    if (!current()) return;
    const refreshed = this.#olderLoaded ? await this.readBack(peerId, newest, current) : { run: newest, keepsOlder: false };
    if (!refreshed) return;
    // A user who scrolled up keeps the place.
    const follow = this.#atEnd && newestChanged(this.#messages, refreshed.run);
    if (refreshed.dropsOlder) this.#olderLoaded = false;
    this.#messages = reuseMessages(this.#messages, mergeHistory(this.#messages, refreshed.run, refreshed.keepsOlder));
    if (follow) await this.scrollToEnd();
    // Read only counts when someone could have read it: the window has the
    // focus and the newest messages are in view. Scrolled up, they stay
    // unread, and the row's count tells of them.
    const read = this.#atEnd && this.host.hasFocus();
    if (read) await command(this.client, 'mark_read', { peerId });
    // Until this refresh's own decision, the last one's stands for its
    // snapshot: the count of a conversation read at its end never shows.
    this.#markedPeerId = read ? peerId : '';
  }

  /**
   * The newest page joined to the loaded history: when more messages came
   * since the last refresh than one page holds, the pages in between are
   * read back until they meet the loaded ones, so the history never shows a
   * run with a hole in it. Past `MAX_GAP_PAGES` the older pages are let go.
   * Undefined when the conversation was left (or opened anew) meanwhile.
   */
  private async readBack(peerId: string, newest: Message[], current: () => boolean): Promise<Refreshed | undefined> {
    const pages = [newest];
    while (!meetsLoaded(this.#messages, pages[0])) {
      if (pages.length > MAX_GAP_PAGES) return { run: newest, keepsOlder: false, dropsOlder: true };
      const page = await command(this.client, 'list_messages', { peerId, before: pages[0][0].seq });
      if (!current()) return undefined;
      pages.unshift(page);
    }
    // A short page is the history's start: nothing loaded before it exists any more.
    return { run: pages.flat(), keepsOlder: pages[0].length >= PAGE_SIZE };
  }

  /** Whether an answer about `peerId`'s conversation, asked for now, still counts when it arrives. */
  private answerCounts(peerId: string): () => boolean {
    const opening = this.#opening;
    return () => this.polls.live && this.#opening === opening && this.#selectedPeerId === peerId;
  }

  private async loadSpeed(): Promise<void> {
    const speed = reuseValue(this.#speed ?? undefined, await command(this.client, 'speed_snapshot'));
    if (!this.polls.live) return;
    this.#speed = speed;
    this.speedDialog.noticeRequest(speed, this.#snapshot?.peers ?? []);
  }

  /** Opens a conversation on the chat page with nothing loaded or attached yet. */
  private openConversation(peerId: string): void {
    this.#opening += 1;
    this.#selectedPeerId = peerId;
    this.#page = 'chat';
    this.#messages = [];
    this.attachments.clear();
    this.#olderLoaded = false;
    this.#atEnd = true;
    this.#markedPeerId = '';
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
      this.host.openWindow('?view=settings', 'tovik-settings', 'width=680,height=760');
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
    this.#page = this.#page === 'transfers' ? 'chat' : 'transfers';
  }

  // The older messages appear above what the user reads, which stays where it is on screen.
  loadOlder(): Promise<void> {
    return this.run(async () => {
      const first = this.#messages[0];
      if (!first) return;
      const current = this.answerCounts(this.#selectedPeerId);
      const older = await command(this.client, 'list_messages', { peerId: this.#selectedPeerId, before: first.seq });
      // The page joins only the message it was asked before: a refresh that
      // started the history again from its newest page meanwhile would leave
      // a hole between them.
      if (!current() || this.#messages[0]?.seq !== first.seq) return;
      const box = this.host.historyBox();
      const before = box && measure(box);
      this.#olderLoaded = true;
      this.#messages = [...older, ...this.#messages];
      if (older.length === 0) this.notice = 'これより前の履歴はありません';
      if (before) await this.keepPlace(before);
    });
  }

  // Neither a move of the user's nor one that takes the history away from its end.
  private async keepPlace(before: Measures): Promise<void> {
    await tick();
    const box = this.host.historyBox();
    if (!box) return;
    this.host.scrollHistoryTo(keptPlace(before, box));
    this.saw();
  }

  retry(message: Message): Promise<void> {
    const peerId = this.#selectedPeerId;
    return this.run(async () => {
      await command(this.client, 'retry_message', { peerId, messageId: message.messageId });
    });
  }

  async send(): Promise<void> {
    if (!this.selectedPeer) return;
    const peerId = this.selectedPeer.deviceId;
    const text = this.#drafts[peerId] ?? '';
    if (isBlank(text)) return;
    // Sent exactly as typed: the spaces and line breaks around it are the user's.
    await this.run(async () => {
      await command(this.client, 'send_message', { peerId, text });
      this.#drafts[peerId] = '';
    });
    await this.scrollToEnd();
  }

  editDraft(text: string): void {
    this.#drafts[this.#selectedPeerId] = text;
  }

  composerKey(event: ComposerKey): void {
    if (event.key !== 'Enter' || event.shiftKey || this.composition.owns(event)) return;
    // No line break, also when the send is dropped because a command runs.
    event.preventDefault();
    void this.send();
  }

  // ── Transfer cards: answering offers, cancelling, removing, clearing ──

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

// The main window's state, its polls and its actions; the components under
// views/chat only lay it out. Four parts are models of their own, composed
// here: the open conversation's history (ConversationModel), the attachments
// (AttachmentsModel), the add-peer form (AddPeerModel) and the speed-check
// dialog (SpeedDialogModel). The document is reached only through the
// `ChatPage` handed in: the history's scrolling, the window's focus and the
// settings window of preview mode.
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

import { listeningSummary, lowSpaceText, unreadTotal, windowTitle, type DragDropPayload } from '../../lib/chat';
import { command, type ShellClient, type Unlisten } from '../../lib/client';
import { CommandView } from '../../lib/command-view.svelte';
import { CompositionGuard } from '../../lib/composition';
import type { Message } from '../../lib/conversation';
import { errorText } from '../../lib/frame';
import type { ChatPage } from '../../lib/page';
import { isOwnDevice, listedRows, peerRows, type PeerRow } from '../../lib/peers';
import { PollGuard, type Poll } from '../../lib/poll';
import { reuseValue } from '../../lib/reuse';
import { reuseSnapshot, type Presence, type Snapshot } from '../../lib/snapshot';
import { isActiveCheck, type SpeedView } from '../../lib/speed';
import { isBlank } from '../../lib/text';
import { activeTransferCount, shownTransfers, type TransferPage } from '../../lib/transfers';
import { AddPeerModel } from './AddPeerModel.svelte';
import { AttachmentsModel } from './AttachmentsModel.svelte';
import { ConversationModel } from './ConversationModel.svelte';
import { SpeedDialogModel } from './SpeedDialogModel.svelte';

export const SNAPSHOT_INTERVAL_MS = 2000;
export const SPEED_INTERVAL_MS = 250;

export type Page = TransferPage;

const NONE: readonly never[] = [];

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
  readonly lowSpace = $derived(lowSpaceText(this.#snapshot?.lowSpace ?? null));
  readonly transferCount = $derived(activeTransferCount(this.transfers));
  readonly speedActive = $derived(isActiveCheck(this.#speed));
  readonly shown = $derived(shownTransfers(this.transfers, this.#page, this.#selectedPeerId));
  readonly draft = $derived(this.#drafts[this.#selectedPeerId] ?? '');

  readonly run = this.commandWrapper({ reload: () => this.refresh(), clearsNotice: false });

  /** "snapshot" and the open conversation's newest page (with the pages in between after a burst): at start, on the timer, after each command and on a choice of peer. */
  readonly refresh: Poll;
  /** "speed_snapshot": on the timer and after each command of the dialog. */
  readonly speedPoll: Poll;

  readonly conversation: ConversationModel;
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
    this.conversation = new ConversationModel({
      client,
      run,
      page,
      live: () => this.polls.live,
      selectedPeerId: () => this.#selectedPeerId,
      notify: (text) => (this.notice = text),
    });
    this.attachments = new AttachmentsModel({
      client,
      run,
      selectedPeerId: () => this.#selectedPeerId,
      takesAttachments: () => this.selectedPeer !== undefined && !this.ownConversation && this.#page === 'chat',
      clearAlert: () => (this.error = ''),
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

  /** The document title, with the unread total less what the open conversation's last refresh marked read. */
  get title(): string {
    return windowTitle(unreadTotal(this.peers, this.conversation.readPeerId));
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

  private async loadSnapshot(): Promise<void> {
    const snapshot = await command(this.client, 'snapshot');
    if (!this.polls.live) return;
    this.takeSnapshot(snapshot);
    // The snapshot lists the own device first, so the view opens on the notes to self.
    if (this.#selectedPeerId === '' && snapshot.peers.length > 0) this.#selectedPeerId = snapshot.peers[0].deviceId;
    if (this.#selectedPeerId !== '' && this.#page === 'chat') await this.conversation.refresh(this.#selectedPeerId);
    else this.conversation.markedNone();
  }

  private takeSnapshot(next: Snapshot): void {
    const snapshot = reuseSnapshot(this.#snapshot, next);
    this.#snapshot = snapshot;
    this.#peerRows = peerRows(snapshot.peers, snapshot, this.#peerRows);
  }

  private async loadSpeed(): Promise<void> {
    const speed = reuseValue(this.#speed ?? undefined, await command(this.client, 'speed_snapshot'));
    if (!this.polls.live) return;
    this.#speed = speed;
    this.speedDialog.noticeRequest(speed, this.#snapshot?.peers ?? []);
  }

  /** Opens a conversation on the chat page with nothing loaded or attached yet. */
  private openConversation(peerId: string): void {
    this.#selectedPeerId = peerId;
    this.#page = 'chat';
    this.conversation.open();
    this.attachments.empty();
  }

  // Not wrapped: choosing a conversation works while a command runs.
  async choosePeer(peerId: string): Promise<void> {
    this.openConversation(peerId);
    await this.refresh();
    await this.conversation.scrollToEnd();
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
    if (this.#page === 'chat') this.conversation.leave();
    this.#page = this.#page === 'transfers' ? 'chat' : 'transfers';
    if (this.#page === 'chat') void this.conversation.comeBack();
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
    await this.conversation.scrollToEnd();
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

// After unmount there is no alert left to show a failure in.
function endDrops(stop: Unlisten): void {
  stop().catch(() => {});
}

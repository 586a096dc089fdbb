// The open conversation's history: the loaded messages (the newest page,
// older pages loaded on request or kept while the user reads above the end,
// the pages read back between them after a burst), whether the history is
// at its end, and what its refresh marked read. The chat view composes it,
// opens it anew on each choice of peer and has it refreshed after each
// snapshot; Conversation.svelte shows it. The rules it follows are
// lib/conversation.ts.

import { tick } from 'svelte';
import { command, type ShellClient } from '../../lib/client';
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
import type { CommandWrapper } from '../../lib/frame';
import type { ChatPage } from '../../lib/page';
import { reuseRecords } from '../../lib/reuse';

/** What the conversation needs of the chat view around it. */
export interface ConversationHost {
  readonly client: ShellClient;
  readonly run: CommandWrapper;
  /** The history's scrolling and the window's focus. */
  readonly page: Pick<ChatPage, 'historyBox' | 'scrollHistoryToEnd' | 'scrollHistoryTo' | 'hasFocus'>;
  /** Whether the chat view still lives: an answer that arrives after its end changes nothing. */
  live(): boolean;
  /** The selected peer's device id; empty when none is selected. */
  selectedPeerId(): string;
  /** Shows a text in the chat view's notice bar. */
  notify(text: string): void;
}

/** A refresh's newest messages and how they join the loaded ones. */
interface Refreshed {
  /** The newest page, after the pages read back from it, oldest first. */
  run: Message[];
  /** Whether the loaded messages older than the run stay in front of it. */
  keepsOlder: boolean;
  /** The burst was too long to read through: the view starts again from the newest page. */
  dropsOlder?: boolean;
}

export class ConversationModel {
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

  readonly #host: ConversationHost;

  constructor(host: ConversationHost) {
    this.#host = host;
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

  /** A conversation opened with nothing loaded yet, at its end. */
  open(): void {
    this.#opening += 1;
    this.#messages = [];
    this.#olderLoaded = false;
    this.#atEnd = true;
    this.#markedPeerId = '';
  }

  /** A refresh that shows no conversation marks nothing read. */
  markedNone(): void {
    this.#markedPeerId = '';
  }

  /** Once the view is drawn, scrolls the history to its newest message; it is then at its end. */
  async scrollToEnd(): Promise<void> {
    await tick();
    this.#host.page.scrollHistoryToEnd();
    this.#atEnd = true;
    this.saw();
  }

  private saw(): void {
    const box = this.#host.page.historyBox();
    if (box) this.#seen = measure(box);
  }

  /**
   * The history's box or its content changed size: the tray or the composer
   * grew or shrank, the window was resized, a message was drawn or rewrapped.
   * A history at its end stays there, so that the next message still scrolls
   * into view; one that the user scrolled up stays where it is.
   */
  historyResized(): void {
    if (this.#atEnd) this.#host.page.scrollHistoryToEnd();
    this.saw();
  }

  /** The history scrolled: only a move of the user's own puts it at its end or takes it away. */
  historyScrolled(): void {
    const box = this.#host.page.historyBox();
    if (!box) return;
    const cause = scrollCause(this.#seen, box);
    if (cause === 'size') return this.historyResized();
    if (cause === 'user') this.#atEnd = isNearEnd(box);
    this.saw();
  }

  /**
   * The refresh's part after the snapshot: the newest page, joined to the
   * loaded history (with the pages in between after a burst) while older
   * pages are loaded or the user reads above the end; then "mark_read".
   */
  async refresh(peerId: string): Promise<void> {
    const current = this.answerCounts(peerId);
    const newest = await command(this.#host.client, 'list_messages', { peerId });
    if (!current()) return;
    // A reader scrolled up keeps every loaded message, so that nothing leaves
    // from above what is read; at its end, the history keeps to the newest page.
    const keepsLoaded = this.#olderLoaded || !this.#atEnd;
    const refreshed = keepsLoaded ? await this.readBack(peerId, newest, current) : { run: newest, keepsOlder: false };
    if (!refreshed) return;
    // A user who scrolled up keeps the place.
    const follow = this.#atEnd && newestChanged(this.#messages, refreshed.run);
    if (refreshed.dropsOlder) this.#olderLoaded = false;
    this.#messages = reuseMessages(this.#messages, mergeHistory(this.#messages, refreshed.run, refreshed.keepsOlder));
    if (follow) await this.scrollToEnd();
    // Read only counts when someone could have read it: the window has the
    // focus and the newest messages are in view. Scrolled up, they stay
    // unread, and the row's count tells of them.
    const read = this.#atEnd && this.#host.page.hasFocus();
    if (read) await command(this.#host.client, 'mark_read', { peerId });
    // Until this refresh's own decision, the last one's stands for its
    // snapshot: the count of a conversation read at its end never shows.
    this.#markedPeerId = read ? peerId : '';
  }

  /**
   * The newest page joined to the loaded history: when more messages came
   * since the last refresh than one page holds, the pages in between are
   * read back until they meet the loaded ones, so the history never shows a
   * run with a hole in it. Past `MAX_GAP_PAGES` the loaded ones are let go.
   * Undefined when the conversation was left (or opened anew) meanwhile.
   */
  private async readBack(peerId: string, newest: Message[], current: () => boolean): Promise<Refreshed | undefined> {
    const pages = [newest];
    while (!meetsLoaded(this.#messages, pages[0])) {
      if (pages.length > MAX_GAP_PAGES) return { run: newest, keepsOlder: false, dropsOlder: true };
      const page = await command(this.#host.client, 'list_messages', { peerId, before: pages[0][0].seq });
      if (!current()) return undefined;
      pages.unshift(page);
    }
    // A short page is the history's start: nothing loaded before it exists any more.
    return { run: pages.flat(), keepsOlder: pages[0].length >= PAGE_SIZE };
  }

  /** Whether an answer about `peerId`'s conversation, asked for now, still counts when it arrives. */
  private answerCounts(peerId: string): () => boolean {
    const opening = this.#opening;
    return () => this.#host.live() && this.#opening === opening && this.#host.selectedPeerId() === peerId;
  }

  // The older messages appear above what the user reads, which stays where it is on screen.
  loadOlder(): Promise<void> {
    return this.#host.run(async () => {
      const first = this.#messages[0];
      if (!first) return;
      const peerId = this.#host.selectedPeerId();
      const current = this.answerCounts(peerId);
      const older = await command(this.#host.client, 'list_messages', { peerId, before: first.seq });
      // The page joins only the message it was asked before: a refresh that
      // started the history again from its newest page meanwhile would leave
      // a hole between them.
      if (!current() || this.#messages[0]?.seq !== first.seq) return;
      const box = this.#host.page.historyBox();
      const before = box && measure(box);
      this.#olderLoaded = true;
      this.#messages = [...older, ...this.#messages];
      if (older.length === 0) this.#host.notify('これより前の履歴はありません');
      if (before) await this.keepPlace(before);
    });
  }

  // Neither a move of the user's nor one that takes the history away from its end.
  private async keepPlace(before: Measures): Promise<void> {
    await tick();
    const box = this.#host.page.historyBox();
    if (!box) return;
    this.#host.page.scrollHistoryTo(keptPlace(before, box));
    this.saw();
  }
}

/** The merged history with every message that equals a loaded one (same `seq`, same content) kept as loaded. */
function reuseMessages(loaded: readonly Message[], merged: Message[]): Message[] {
  return reuseRecords(loaded, merged, (m) => m.seq);
}

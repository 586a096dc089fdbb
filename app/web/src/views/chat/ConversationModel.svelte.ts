// The open conversation's history: the loaded messages (the newest page,
// older pages loaded on request, what came while the user read above the
// end, the pages read back after a burst), whether the history is at its end,
// and what its refresh marked read. The chat view composes it, opens it anew
// on each choice of peer and has it refreshed after each snapshot;
// Conversation.svelte shows it. The rules it follows are numbered in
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
  roomAhead,
  scrollCause,
  type Measures,
  type Message,
  type ReadingPlace,
} from '../../lib/conversation';
import type { CommandWrapper } from '../../lib/frame';
import type { ChatPage } from '../../lib/page';
import { reuseRecords } from '../../lib/reuse';

/** What the conversation needs of the chat view around it. */
export interface ConversationHost {
  readonly client: ShellClient;
  readonly run: CommandWrapper;
  /** The history's scrolling and the window's focus. */
  readonly page: Pick<
    ChatPage,
    'historyBox' | 'scrollHistoryToEnd' | 'scrollHistoryTo' | 'historyPlace' | 'scrollHistoryToPlace' | 'hasFocus'
  >;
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
   * its content does. The user's scrolling puts it there only while the
   * loaded messages reach the newest (rule 3).
   */
  #atEnd = $state(true);
  /** Whether the loaded messages reach the newest stored one, as the last page read told. */
  #atNewest = true;
  /** A page read forward from the newest loaded message is on its way (rule 5). */
  #goingOn = false;
  /** The message read at the top while the history is not drawn: the transfers page is shown (rule 6). */
  #leftAt: ReadingPlace | undefined;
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
    this.#atNewest = true;
    this.#leftAt = undefined;
    this.#markedPeerId = '';
  }

  /** The history is no longer drawn (the transfers page is shown): above the end, what was read at the top is kept. */
  leave(): void {
    this.#leftAt = this.#atEnd ? undefined : this.#host.page.historyPlace();
  }

  /** Once the history is drawn again, shows what was read at the top where it was; at the end, the end. */
  async comeBack(): Promise<void> {
    const place = this.#leftAt;
    this.#leftAt = undefined;
    await tick();
    if (place && !this.#atEnd) this.#host.page.scrollHistoryToPlace(place);
    this.saw();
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
    if (cause === 'user') this.cameTo(isNearEnd(box));
    this.saw();
  }

  /** The user scrolled near the end of what is loaded (`nearEnd`), or away from it. */
  private cameTo(nearEnd: boolean): void {
    this.#atEnd = nearEnd && this.#atNewest;
    if (nearEnd && !this.#atNewest) void this.goOn();
  }

  /**
   * Rule 5: come down to the last loaded message, the reader goes on into
   * the newer ones. Not a wrapped command: scrolling neither waits for one
   * nor holds the others back.
   */
  private async goOn(): Promise<void> {
    if (this.#goingOn) return;
    this.#goingOn = true;
    const peerId = this.#host.selectedPeerId();
    try {
      await this.readForward(peerId, this.answerCounts(peerId));
    } catch {
      // Left to the next refresh, which reads on from the same message and tells its failure.
    } finally {
      this.#goingOn = false;
    }
    // Nothing newer was left to load, and the reader is at the end of it.
    const box = this.#host.page.historyBox();
    if (box && this.#atNewest && isNearEnd(box)) this.#atEnd = true;
  }

  /**
   * The refresh's part after the snapshot: at the end, the newest page,
   * joined to older pages loaded (with the pages in between after a burst),
   * then "mark_read"; above the end, what follows the loaded messages within
   * rule 4's bound.
   */
  async refresh(peerId: string): Promise<void> {
    const current = this.answerCounts(peerId);
    const newest = await command(this.#host.client, 'list_messages', { peerId });
    if (!current()) return;
    if (!this.#atEnd) return this.keepReading(peerId, newest, current);
    const refreshed = this.#olderLoaded ? await this.readBack(peerId, newest, current) : { run: newest, keepsOlder: false };
    if (!refreshed) return;
    const follow = newestChanged(this.#messages, refreshed.run);
    if (refreshed.dropsOlder) this.#olderLoaded = false;
    this.#messages = reuseMessages(this.#messages, mergeHistory(this.#messages, refreshed.run, refreshed.keepsOlder));
    this.#atNewest = true;
    if (follow) await this.scrollToEnd();
    // Read only counts when someone could have read it: the window has the
    // focus and the newest messages are in view.
    const read = this.#atEnd && this.#host.page.hasFocus();
    if (read) await command(this.#host.client, 'mark_read', { peerId });
    // Until this refresh's own decision, the last one's stands for its
    // snapshot: the count of a conversation read at its end never shows.
    this.#markedPeerId = read ? peerId : '';
  }

  /**
   * Rule 4, for a refresh above the end: the newest page joins the loaded
   * messages when it meets them, else the run goes on forward from its
   * newest message; either within the bound. Nothing is marked read: the
   * row's count tells what came.
   */
  private async keepReading(peerId: string, newest: Message[], current: () => boolean): Promise<void> {
    this.#markedPeerId = '';
    // Deleted elsewhere, or nothing loaded to keep: the newest page is the whole history.
    if (newest.length === 0 || this.#messages.length === 0) {
      this.#messages = reuseMessages(this.#messages, newest);
      this.#atNewest = true;
      return;
    }
    if (!meetsLoaded(this.#messages, newest)) {
      // Newer ones lie between, whether or not the bound leaves room for them.
      this.#atNewest = false;
      return this.readForward(peerId, current);
    }
    // A short newest page is the history's start: nothing loaded before it exists any more.
    const merged = mergeHistory(this.#messages, newest, newest.length >= PAGE_SIZE);
    const newestLoaded = this.#messages.at(-1)!.seq;
    const arrived = merged.filter((m) => m.seq > newestLoaded);
    const taken = arrived.slice(0, roomAhead(this.#messages, this.readSeq()));
    this.#atNewest = taken.length === arrived.length;
    this.#messages = reuseMessages(this.#messages, [...merged.slice(0, merged.length - arrived.length), ...taken]);
  }

  /**
   * The pages after the newest loaded message, read forward and joined to
   * it while rule 4's bound leaves room, noting whether the newest came.
   */
  private async readForward(peerId: string, current: () => boolean): Promise<void> {
    for (;;) {
      const last = this.#messages.at(-1);
      const room = roomAhead(this.#messages, this.readSeq());
      if (!last || room === 0) return;
      const page = await command(this.#host.client, 'list_messages', { peerId, after: last.seq });
      // The page joins only the message it was read after (rule 1).
      if (!current() || this.#messages.at(-1)?.seq !== last.seq) return;
      const taken = page.slice(0, room);
      this.#messages = [...this.#messages, ...taken];
      this.#atNewest = page.length < PAGE_SIZE && taken.length === page.length;
      if (this.#atNewest || taken.length < page.length) return;
    }
  }

  /** The `seq` of the message read at the top of the view, when one is drawn. */
  private readSeq(): number | undefined {
    return this.#host.page.historyPlace()?.seq;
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

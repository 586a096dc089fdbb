// The loaded part of one conversation: the records of "list_messages", how a
// refresh joins them, and when the history is at its end: a state that only
// the user's scrolling and the page's scroll to the end change, whatever the
// history's or its content's size does.
//
// The loaded messages follow these rules, each constant under its rule:
//
// 1. They are one run of the history with no hole in it: a page joins the
//    run only at the message it was read from, and nothing is shown twice.
// 2. At the end of the history, a refresh keeps to the newest page; with
//    older pages loaded ("以前のメッセージを表示"), it reads the pages in
//    between back from the newest until they meet the loaded ones, and past
//    `MAX_GAP_PAGES` starts again from the newest page. Arrivals scroll into
//    view, and "mark_read" is called while the window has the focus.
// 3. The user's own scrolling puts the history at its end only while the
//    run reaches the newest message; a send or a choice of peer scrolls to
//    the end whatever, and the refresh that follows reads the newest page.
//    "mark_read" marks the whole conversation read, so it is called only at
//    the end, after a refresh that read the newest page: never while the
//    reader is held above newer messages not loaded.
// 4. Above the end, nothing is taken away and the message read at the top
//    stays where it is on screen. What arrived joins the run, read forward
//    from its newest message, while at most `MAX_AHEAD` messages are loaded
//    after the one read at the top; past that a refresh adds nothing (a
//    burst of any length included), and the peer row's unread count tells
//    how many came.
// 5. A reader who comes down to the last loaded message while newer ones
//    exist goes on into them: the page after it is read, under rule 4's
//    bound, and the end counts as the end once the newest is loaded.
// 6. Leaving for the transfers page and coming back shows the message that
//    was at the top of the view at its offset; at the end, the end.

/** One message, as "list_messages" returns it. */
export interface Message {
  messageId: string;
  peerId: string;
  outgoing: boolean;
  text: string;
  /** Unix seconds at which this device stored the message. */
  timestamp: number;
  status: string;
  /** Row number of the store, increasing, unique across all conversations. */
  seq: number;
}

/** The most messages that one "list_messages" call returns. */
export const PAGE_SIZE = 50;

/**
 * Closer to the bottom than this (in pixels) counts as reading the newest
 * messages, so new ones scroll into view; further up, the user is reading
 * older ones and the history stays where it is.
 */
export const NEAR_END_PX = 100;

/** A page that holds a full page of messages may have older ones before it. */
export function mayHaveOlder(loaded: readonly Message[]): boolean {
  return loaded.length >= PAGE_SIZE;
}

/**
 * Rule 2: the most pages that one refresh reads between the newest page and
 * the loaded messages. A burst longer than that is not read through: the
 * view starts again from the newest page, as when the conversation is opened.
 */
export const MAX_GAP_PAGES = 10;

/**
 * Rule 4: the most messages loaded after the one read at the top of the view
 * while the reader is above the end, as many as the read-back's pages hold:
 * whatever arrives, the history drawn stays this size.
 */
export const MAX_AHEAD = MAX_GAP_PAGES * PAGE_SIZE;

/** Where the message read at the top of the view is: its row starts `offset` pixels below the view's top edge. */
export interface ReadingPlace {
  seq: number;
  offset: number;
}

/**
 * Rule 4: how many messages may still join after the `loaded` ones: at most
 * `MAX_AHEAD` follow the one read at the top (`readSeq`; the first loaded
 * one when it is not known). Never below 0: what is loaded stays.
 */
export function roomAhead(loaded: readonly Message[], readSeq: number | undefined): number {
  const read = Math.max(0, loaded.findIndex((m) => m.seq === readSeq));
  return Math.max(0, read + 1 + MAX_AHEAD - loaded.length);
}

/**
 * Whether a page read back from the newest one leaves no message unread
 * between itself and the loaded history: it reaches back to the newest
 * loaded message, or it is short, so nothing older exists. The `seq`s of one
 * conversation are not consecutive (they count every conversation's
 * messages), so only an overlap shows that two runs meet.
 */
export function meetsLoaded(loaded: readonly Message[], page: readonly Message[]): boolean {
  const newestLoaded = loaded.at(-1);
  return page.length < PAGE_SIZE || newestLoaded === undefined || page[0].seq <= newestLoaded.seq;
}

/**
 * The history after a refresh fetched the newest run: the newest page and
 * the pages read back from it until they met the loaded messages. With
 * `keepsOlder` the loaded messages older than the run stay in front of it;
 * without it the run is the whole history (no older pages were loaded, or
 * the run reaches back to the history's start). An empty run means the
 * history was deleted, and then nothing stays.
 */
export function mergeHistory(loaded: readonly Message[], run: readonly Message[], keepsOlder: boolean): Message[] {
  if (!keepsOlder) return [...run];
  const firstSeq = run.length > 0 ? run[0].seq : 0;
  return [...loaded.filter((m) => m.seq < firstSeq), ...run];
}

/** Whether the newest message differs; two empty lists are the same. */
export function newestChanged(loaded: readonly Message[], newest: readonly Message[]): boolean {
  return loaded.at(-1)?.seq !== newest.at(-1)?.seq;
}

export interface ScrollBox {
  scrollHeight: number;
  scrollTop: number;
  clientHeight: number;
}

/** A history that is not drawn yet counts as at its end, so it opens on the newest messages. */
export function isNearEnd(history: ScrollBox | null | undefined): boolean {
  if (!history) return true;
  return history.scrollHeight - history.scrollTop - history.clientHeight < NEAR_END_PX;
}

/** The measures of the history as the page last saw them. */
export type Measures = Readonly<ScrollBox>;

export function measure(history: ScrollBox): Measures {
  // Read field by field: a DOM element's measures are getters, which a spread would not copy.
  return { scrollHeight: history.scrollHeight, scrollTop: history.scrollTop, clientHeight: history.clientHeight };
}

/**
 * Why the history's scroll position is where it is, against the measures
 * last seen: `user` when only the position moved (the wheel, the keys, the
 * scrollbar); `size` when the box or its content changed height, so the
 * engine may have moved the position to keep it in range; `none` when it
 * stands as seen (the page's own scrolling, seen as it was done). A history
 * never seen counts its first scroll as the user's.
 */
export type ScrollCause = 'user' | 'size' | 'none';

export function scrollCause(seen: Measures | undefined, history: ScrollBox): ScrollCause {
  if (!seen) return 'user';
  if (seen.scrollHeight !== history.scrollHeight || seen.clientHeight !== history.clientHeight) return 'size';
  return seen.scrollTop === history.scrollTop ? 'none' : 'user';
}

/**
 * The scroll position that keeps the message read at the top of the view in
 * place once an older page is drawn above it (`before` measured just before
 * it was put in front): the position grows by the height added.
 */
export function keptPlace(before: Measures, history: ScrollBox): number {
  return before.scrollTop + (history.scrollHeight - before.scrollHeight);
}

/** Hours and minutes on the 24-hour clock, both with two digits (09:05). */
export function messageTime(timestamp: number): string {
  return new Date(timestamp * 1000).toLocaleTimeString('ja-JP', {
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  });
}

/** The statuses of an outgoing message that "retry_message" accepts. */
const RETRYABLE: ReadonlySet<string> = new Set(['unconfirmed', 'failed']);

export function canRetry(message: Pick<Message, 'outgoing' | 'status'>): boolean {
  return message.outgoing && RETRYABLE.has(message.status);
}

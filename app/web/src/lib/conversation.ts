// The loaded part of one conversation: the records of "list_messages", how a
// refresh's newest page joins older pages loaded on request (reading the
// pages in between when a burst outran the page), and when the history is
// at its end: a state that only the user's scrolling and the page's scroll
// to the end change, whatever the history's or its content's size does.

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
 * The most pages that one refresh reads between the newest page and the
 * loaded messages. A burst longer than that is not read through: the view
 * starts again from the newest page, as when the conversation is opened.
 */
export const MAX_GAP_PAGES = 10;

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

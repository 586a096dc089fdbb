// The loaded part of one conversation: the records of "list_messages", how a
// refresh's newest page joins older pages loaded on request (reading the
// pages in between when a burst outran the page), and when the history
// follows new messages down.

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

/**
 * Whether a history whose box has just changed size from `previousHeight`
 * was near its end before. Its scroll top is where it was (a box that grew
 * may have been pulled down to its end), so the distance to the end is
 * measured with the height it had then, and with the one it has now.
 */
export function wasNearEnd(history: ScrollBox, previousHeight: number): boolean {
  // Read field by field: a DOM element's measures are getters, which a spread would not copy.
  const before = { scrollHeight: history.scrollHeight, scrollTop: history.scrollTop, clientHeight: previousHeight };
  return isNearEnd(before) || isNearEnd(history);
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

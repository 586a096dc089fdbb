// A stand-in for the document around the view models: a history box whose
// measures a test sets, a focus flag, and a record of the windows opened and
// closed.
import type { Message, ReadingPlace, ScrollBox } from '../lib/conversation';
import type { ChatPage, SettingsPage } from '../lib/page';

export class FakePage implements ChatPage, SettingsPage {
  /** The drawn history; undefined while no conversation is drawn. */
  history: ScrollBox | undefined = undefined;
  focused = false;
  readonly opened: [url: string, name: string, features: string][] = [];
  closed = 0;

  historyBox(): ScrollBox | undefined {
    return this.history;
  }

  scrollHistoryToEnd(): void {
    if (this.history) this.history.scrollTop = this.history.scrollHeight;
  }

  scrollHistoryTo(top: number): void {
    if (this.history) this.history.scrollTop = top;
  }

  historyPlace(): ReadingPlace | undefined {
    const box = this.history;
    if (!(box instanceof LaidOutHistory)) return undefined;
    const read = box.readAtTop() as Message | undefined;
    return read && { seq: read.seq, offset: box.onScreen(read) };
  }

  scrollHistoryToPlace({ seq, offset }: ReadingPlace): void {
    const box = this.history;
    if (!(box instanceof LaidOutHistory)) return;
    const row = box.rows().find((m) => m.seq === seq);
    if (row) box.scrollTop += box.onScreen(row) - offset;
  }

  hasFocus(): boolean {
    return this.focused;
  }

  openWindow(url: string, name: string, features: string): void {
    this.opened.push([url, name, features]);
  }

  closeWindow(): void {
    this.closed += 1;
  }
}

/** A history of `scrollHeight` pixels, `clientHeight` of them visible, scrolled to `scrollTop`. */
export function scrollBox(scrollHeight: number, clientHeight: number, scrollTop: number): ScrollBox {
  return { scrollHeight, clientHeight, scrollTop };
}

/**
 * A history laid out as the engine lays it out: the older-history button of
 * `head` pixels, then each loaded message as a row of `rowHeight` pixels,
 * `clientHeight` of them in view. Its scroll position stays in range as the
 * engine keeps it, also when the content shrinks under it.
 */
export class LaidOutHistory implements ScrollBox {
  #top = 0;

  constructor(
    readonly rows: () => readonly Message[],
    public clientHeight: number,
    public rowHeight = 60,
    readonly head = 40,
  ) {}

  get scrollHeight(): number {
    return this.head + this.rows().length * this.rowHeight;
  }

  private get range(): number {
    return Math.max(0, this.scrollHeight - this.clientHeight);
  }

  get scrollTop(): number {
    this.#top = Math.min(this.#top, this.range);
    return this.#top;
  }

  set scrollTop(top: number) {
    this.#top = Math.max(0, Math.min(top, this.range));
  }

  /** How far the end lies below what is in view. */
  get below(): number {
    return this.scrollHeight - this.scrollTop - this.clientHeight;
  }

  /** The message whose row is the first one in view, maybe in part (none while nothing is loaded). */
  readAtTop(): Message {
    const index = Math.floor((this.scrollTop - this.head) / this.rowHeight);
    return this.rows()[Math.min(Math.max(0, index), this.rows().length - 1)];
  }

  /** Where the row of `message` starts, in pixels below the view's top edge. */
  onScreen(message: Message): number {
    const index = this.rows().findIndex((m) => m.seq === message.seq);
    return this.head + index * this.rowHeight - this.scrollTop;
  }
}

// A stand-in for the document around the view models: a history box whose
// measures a test sets, a focus flag, and a record of the windows opened and
// closed.
import type { ScrollBox } from '../lib/conversation';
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

// What the view models need of the document around them: the history's
// scrolling, the window's focus and the browser windows of preview mode. The
// models only ask through these interfaces, so they run without any DOM; the
// views hand in the implementations below, tests a fake.

import type { ReadingPlace, ScrollBox } from './conversation';

/** The main window's page, as its view model uses it. */
export interface ChatPage {
  /** The scroll measures of the open conversation's history; undefined while none is drawn. */
  historyBox(): ScrollBox | undefined;
  /** Scrolls the history to its newest message, when one is drawn. */
  scrollHistoryToEnd(): void;
  /** Scrolls the drawn history to `top` pixels from its start. */
  scrollHistoryTo(top: number): void;
  /** The message whose row is the first in the drawn history's view, maybe in part, and where it starts. */
  historyPlace(): ReadingPlace | undefined;
  /** Scrolls the drawn history so that the row of `place.seq` starts where `place` says, when it is drawn. */
  scrollHistoryToPlace(place: ReadingPlace): void;
  /** Whether the window has the focus: only then has someone read the conversation. */
  hasFocus(): boolean;
  /** Opens a browser window: the settings window of preview mode. */
  openWindow(url: string, name: string, features: string): void;
}

/** The settings window's page, as its view model uses it. */
export interface SettingsPage {
  /** Closes the browser window of preview mode. */
  closeWindow(): void;
}

/** The chat page of this document; `history` gives the history element while a conversation is drawn. */
export function documentChatPage(history: () => HTMLElement | undefined): ChatPage {
  return {
    historyBox: history,
    scrollHistoryToEnd: () => {
      const box = history();
      if (box) box.scrollTop = box.scrollHeight;
    },
    scrollHistoryTo: (top) => {
      const box = history();
      if (box) box.scrollTop = top;
    },
    historyPlace: () => {
      const box = history();
      return box && placeAtTop(box);
    },
    scrollHistoryToPlace: ({ seq, offset }) => {
      const box = history();
      const row = box?.querySelector(`[data-seq="${seq}"]`);
      if (box && row) box.scrollTop += rowOffset(box, row) - offset;
    },
    hasFocus: () => document.hasFocus(),
    openWindow: (url, name, features) => {
      window.open(url, name, features);
    },
  };
}

/** Where `row` starts, in pixels below the top edge of the view of `box`. */
function rowOffset(box: Element, row: Element): number {
  return row.getBoundingClientRect().top - box.getBoundingClientRect().top;
}

/** The first message row (`data-seq`) that reaches into the view of `box`, found by halving: the rows stand in order. */
function placeAtTop(box: HTMLElement): ReadingPlace | undefined {
  const rows = box.querySelectorAll<HTMLElement>('[data-seq]');
  const top = box.getBoundingClientRect().top;
  let low = 0;
  let high = rows.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (rows[middle].getBoundingClientRect().bottom <= top) low = middle + 1;
    else high = middle;
  }
  const row = rows[low];
  return row && { seq: Number(row.dataset.seq), offset: rowOffset(box, row) };
}

export const documentSettingsPage: SettingsPage = {
  closeWindow: () => window.close(),
};

// What the view models need of the document around them: the history's
// scrolling, the window's focus and the browser windows of preview mode. The
// models only ask through these interfaces, so they run without any DOM; the
// views hand in the implementations below, tests a fake.

import type { ScrollBox } from './conversation';

/** The main window's page, as its view model uses it. */
export interface ChatPage {
  /** The scroll measures of the open conversation's history; undefined while none is drawn. */
  historyBox(): ScrollBox | undefined;
  /** Scrolls the history to its newest message, when one is drawn. */
  scrollHistoryToEnd(): void;
  /** Scrolls the drawn history to `top` pixels from its start. */
  scrollHistoryTo(top: number): void;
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
    hasFocus: () => document.hasFocus(),
    openWindow: (url, name, features) => {
      window.open(url, name, features);
    },
  };
}

export const documentSettingsPage: SettingsPage = {
  closeWindow: () => window.close(),
};

import { afterEach, expect, it, vi } from 'vitest';
import { documentChatPage, documentSettingsPage } from './page';

afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

it('measures and scrolls the history element while one is drawn, and nothing before', () => {
  let history: HTMLElement | undefined;
  const page = documentChatPage(() => history);
  expect(page.historyBox()).toBeUndefined();
  page.scrollHistoryToEnd();

  history = document.body.appendChild(document.createElement('div'));
  Object.defineProperty(history, 'scrollHeight', { configurable: true, value: 800 });
  expect(page.historyBox()).toBe(history);
  page.scrollHistoryToEnd();
  expect(history.scrollTop).toBe(800);
});

it('asks the document for the focus and the browser for its windows', () => {
  let focused = false;
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
  const opened = vi.spyOn(window, 'open').mockImplementation(() => null);
  const closed = vi.spyOn(window, 'close').mockImplementation(() => {});
  const page = documentChatPage(() => undefined);

  expect(page.hasFocus()).toBe(false);
  focused = true;
  expect(page.hasFocus()).toBe(true);
  page.openWindow('?view=settings', 'tovik-settings', 'width=680,height=760');
  expect(opened.mock.calls).toEqual([['?view=settings', 'tovik-settings', 'width=680,height=760']]);
  documentSettingsPage.closeWindow();
  expect(closed).toHaveBeenCalledTimes(1);
});

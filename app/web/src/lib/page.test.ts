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

// A history laid out by hand, as jsdom lays out nothing: the box's view
// starts 100 px down the window, under a 40 px button, with rows of the given
// heights, and the rows move up as it scrolls.
function laidOut(heights: number[]): HTMLElement {
  const box = document.body.appendChild(document.createElement('div'));
  const rect = (top: number, height: number) => ({ top, bottom: top + height }) as DOMRect;
  box.getBoundingClientRect = () => rect(100, 500);
  let start = 40;
  heights.forEach((height, i) => {
    const row = box.appendChild(document.createElement('div'));
    row.dataset.seq = String(10 * (i + 1));
    const top = start;
    row.getBoundingClientRect = () => rect(100 + top - box.scrollTop, height);
    start += height;
  });
  return box;
}

it.each([
  ['at the start, under the button', 0, { seq: 10, offset: 40 }],
  ['the first row half gone', 70, { seq: 10, offset: -30 }],
  ['the first row just gone', 100, { seq: 20, offset: 0 }],
  ['far down, in a tall row', 40 + 60 * 7 + 10, { seq: 80, offset: -10 }],
  ['at the last row', 40 + 60 * 7 + 300 + 60 + 59, { seq: 100, offset: -59 }],
])('%s: the row at the top of the view, and the scroll that brings it back', (_, top, place) => {
  const box = laidOut([60, 60, 60, 60, 60, 60, 60, 300, 60, 60]);
  const page = documentChatPage(() => box);
  box.scrollTop = top;
  expect(page.historyPlace()).toEqual(place);
  box.scrollTop = 0;
  page.scrollHistoryToPlace(place);
  expect(box.scrollTop).toBe(top);
});

it('finds no place in a history without messages, and scrolls to none that is not drawn', () => {
  const box = laidOut([]);
  const page = documentChatPage(() => box);
  expect(page.historyPlace()).toBeUndefined();
  page.scrollHistoryToPlace({ seq: 10, offset: 0 });
  expect(box.scrollTop).toBe(0);
  expect(documentChatPage(() => undefined).historyPlace()).toBeUndefined();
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

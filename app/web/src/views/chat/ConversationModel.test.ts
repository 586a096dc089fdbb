import { describe, expect, it, vi } from 'vitest';
import { shownUnread } from '../../lib/chat';
import { MAX_AHEAD, type Message } from '../../lib/conversation';
import type { Snapshot } from '../../lib/snapshot';
import {
  answerFromStore,
  both,
  fakeTimersEachTest,
  loadedChat,
  me,
  mountChat,
  pending,
  poll as timedRefresh,
  sato,
  storedPage,
  texts,
} from '../../testing/chat-model';
import { FakePage, LaidOutHistory, scrollBox } from '../../testing/fake-page';
import { FakeShell, settle } from '../../testing/fake-shell';
import { message, messages, peer, snapshot } from '../../testing/records';
import { SNAPSHOT_INTERVAL_MS, type ChatViewModel } from './ChatViewModel.svelte';

// The open conversation's history as the chat view model composes it,
// without any component: the polls are the fake shell's answers, the
// document a fake page and the timers vitest's.

fakeTimersEachTest();

describe('refresh', () => {
  it('keeps loaded older history under newer pages until the history is deleted elsewhere', async () => {
    const shell = new FakeShell();
    const { chat, page } = await loadedChat(shell, both(), messages(51, 100));
    page.history = scrollBox(5000, 500, 40);
    chat.conversation.historyScrolled();

    void chat.conversation.loadOlder();
    expect(shell.commands('list_messages').at(-1)!.args).toEqual({ peerId: 'me', before: 51 });
    await shell.answer('list_messages', messages(1, 50));
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', [...messages(52, 100), message(101)]);
    expect(texts(chat).length).toBe(101);
    expect([texts(chat)[0], texts(chat).at(-1)]).toEqual(['text 1', 'text 101']);
    // Read at the top: neither the older page nor the new message moved the history.
    expect(page.history.scrollTop).toBe(40);

    void chat.conversation.loadOlder();
    expect(shell.commands('list_messages').at(-1)!.args).toEqual({ peerId: 'me', before: 1 });
    await shell.answer('list_messages', []);
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', [...messages(52, 100), message(101)]);
    expect(chat.notice).toBe('これより前の履歴はありません');
    expect(texts(chat).length).toBe(101);
    // The notice stays through the next command; only its own button closes it.
    void chat.conversation.loadOlder();
    expect(chat.notice).toBe('これより前の履歴はありません');
    await shell.answer('list_messages', []);
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', [...messages(52, 100), message(101)]);

    await timedRefresh(shell, both(), []);
    expect([chat.conversation.messages, chat.selectedPeer!.displayName]).toEqual([[], 'このPC']);
  });

  it.each([
    ['at the bottom, a new message', 0, [message(4)], true],
    ['99 px up, a new message', 99, [message(4)], true],
    ['100 px up, a new message', 100, [message(4)], false],
    ['at the bottom, nothing new', 0, [], false],
  ])('%s: scrolls to the end=%s', async (_, distance, added, scrolled) => {
    const shell = new FakeShell();
    const { chat, page } = await loadedChat(shell, both(), messages(1, 3));
    const history = scrollBox(1000, 400, 600 - distance);
    page.history = history;
    chat.conversation.historyScrolled();
    await timedRefresh(shell, both(), [...messages(1, 3), ...added]);
    expect(history.scrollTop).toBe(scrolled ? 1000 : 600 - distance);
  });

  // The history's own box changes size under it: the tray or the composer
  // grows, the window is resized. Where it stood before decides.
  it.each([
    ['at its end, the tray grows', true, 0, 318],
    ['99 px up, the composer grows', true, 99, 420],
    ['at its end, the window grows', true, 0, 700],
    ['100 px up, the tray grows', false, 100, 318],
  ])('%s, then a message arrives: the history ends on it=%s', async (_, follows, distance, height) => {
    const shell = new FakeShell();
    const { chat, page } = await loadedChat(shell, both(), messages(1, 30));
    const history = scrollBox(2000, 497, 2000 - 497 - distance);
    page.history = history;
    chat.conversation.historyScrolled();
    history.clientHeight = height;
    chat.conversation.historyResized();
    await timedRefresh(shell, both(), messages(1, 31));
    expect(history.scrollTop).toBe(follows ? 2000 : 2000 - 497 - distance);
  });

  it.each([
    [true, [{ peerId: 'me' }]],
    [false, []],
  ])('with document focus=%s marks the open conversation read: %j', async (hasFocus, marked) => {
    const shell = new FakeShell();
    const page = new FakePage();
    page.focused = hasFocus;
    await loadedChat(shell, both(), [], page);
    expect(shell.commands('mark_read').map((c) => c.args)).toEqual(marked);
  });

});

// A conversation whose older pages were loaded with "以前のメッセージを表示",
// and then a burst: every message from the oldest loaded one to the newest is
// shown once, in order, however many came between two polls.
describe('a burst between two polls', () => {
  /** The `from`-th to the `from + count - 1`-th note to self; other conversations take the `seq`s between. */
  const notes = (from: number, count: number) => Array.from({ length: count }, (_, i) => message(3 * (from + i)));
  const seqs = (list: readonly Message[]) => list.map((m) => m.seq);

  async function olderPagesLoaded(shell: FakeShell, stored: Message[]) {
    const mounted = await loadedChat(shell, both(), storedPage(stored));
    void mounted.chat.conversation.loadOlder();
    await answerFromStore(shell, stored);
    await shell.answer('snapshot', both());
    await answerFromStore(shell, stored);
    expect([mounted.chat.conversation.olderLoaded, mounted.chat.conversation.messages.length]).toEqual([true, stored.length]);
    return mounted;
  }

  it.each([
    [0, []],
    [49, []],
    [50, [101]],
    [51, [102]],
    [120, [171, 121]],
  ])('%i new messages: the pages from the notes %j on back are read in between', async (arrived, between) => {
    const shell = new FakeShell();
    const stored = notes(1, 100);
    const { chat } = await olderPagesLoaded(shell, stored);
    stored.push(...notes(101, arrived));
    await timedRefresh(shell, both());
    const cursors = await answerFromStore(shell, stored);
    expect(cursors).toEqual([undefined, ...between.map((n) => 3 * n)]);
    expect(seqs(chat.conversation.messages)).toEqual(seqs(stored));
  });

  it.each([
    [549, true],
    [550, false],
  ])('%i new messages, ten pages in between at most: the older pages stay=%s', async (arrived, kept) => {
    const shell = new FakeShell();
    const stored = notes(1, 100);
    const { chat, page } = await olderPagesLoaded(shell, stored);
    page.history = scrollBox(5000, 500, 4500);
    stored.push(...notes(101, arrived));
    await timedRefresh(shell, both());
    expect((await answerFromStore(shell, stored)).length).toBe(11);
    const shown = kept ? stored : storedPage(stored);
    expect(seqs(chat.conversation.messages)).toEqual(seqs(shown));
    expect(chat.conversation.olderLoaded).toBe(kept);
    // At the end before the burst: the newest message is scrolled into view either way.
    expect(page.history.scrollTop).toBe(5000);

    // Started again from the newest page, as on opening: the next poll keeps to it.
    await timedRefresh(shell, both());
    expect(await answerFromStore(shell, stored)).toEqual([undefined]);
    expect(seqs(chat.conversation.messages)).toEqual(seqs(shown));
  });

  it('merges no page read back for a conversation left, or opened anew, meanwhile', async () => {
    const shell = new FakeShell();
    const stored = notes(1, 100);
    const { chat } = await olderPagesLoaded(shell, stored);
    stored.push(...notes(101, 120));
    await timedRefresh(shell, both());
    await shell.answer('list_messages', storedPage(stored));
    // Both choices find the burst's refresh still running, so neither refreshes.
    void chat.choosePeer('sato');
    void chat.choosePeer('me');
    expect(await answerFromStore(shell, stored)).toEqual([3 * 171]);
    expect([chat.conversation.messages, chat.conversation.olderLoaded]).toEqual([[], false]);

    await timedRefresh(shell, both());
    expect(await answerFromStore(shell, stored)).toEqual([undefined]);
    expect(seqs(chat.conversation.messages)).toEqual(seqs(storedPage(stored)));
  });

  it('drops an older page that arrives after a refresh started the history again from its newest page', async () => {
    const shell = new FakeShell();
    const stored = notes(1, 100);
    const { chat } = await loadedChat(shell, both(), storedPage(stored));
    void chat.conversation.loadOlder();
    stored.push(...notes(101, 60));
    vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
    await shell.answer('snapshot', both());
    const [older, newest] = shell.commands('list_messages').filter((c) => !c.answered);
    newest.resolve(storedPage(stored));
    await settle();
    older.resolve(storedPage(stored, older.args.before as number));
    await settle();
    expect(seqs(chat.conversation.messages)).toEqual(seqs(storedPage(stored)));
  });

  it('after the history was deleted elsewhere and a burst came, shows only what is stored', async () => {
    const shell = new FakeShell();
    const { chat } = await olderPagesLoaded(shell, notes(1, 100));
    const after = notes(201, 60);
    await timedRefresh(shell, both());
    expect(await answerFromStore(shell, after)).toEqual([undefined, 3 * 211]);
    expect(seqs(chat.conversation.messages)).toEqual(seqs(after));
  });
});

// The history drawn as the engine lays it out, in a focused window: what the
// user reads stays in place, new messages come into view and are marked read
// only while the history is at its end, and only the user's own scrolling
// takes it away from there.
describe('the reading place', () => {
  interface Reading {
    chat: ChatViewModel;
    shell: FakeShell;
    page: FakePage;
    box: LaidOutHistory;
    stored: Message[];
  }

  /**
   * Answers the refresh's conversation calls from `stored`, then the observer
   * reports the rows drawn, and "mark_read" is answered when it is called;
   * whether it was.
   */
  async function conversationAnswered({ chat, shell, stored }: Pick<Reading, 'chat' | 'shell' | 'stored'>): Promise<boolean> {
    await answerFromStore(shell, stored);
    chat.conversation.historyResized();
    if (pending(shell, 'mark_read') === 0) return false;
    await shell.answer('mark_read');
    return true;
  }

  /** Mounted with its history laid out, 500 px of it in view, before the first refresh is answered. */
  function drawn(focused: boolean, stored: Message[]): Reading {
    const shell = new FakeShell();
    const page = new FakePage();
    page.focused = focused;
    const { chat } = mountChat(shell, page);
    const box = new LaidOutHistory(() => chat.conversation.messages, 500);
    page.history = box;
    return { chat, shell, page, box, stored };
  }

  /** The own notes, 120 of them, the newest page loaded and drawn at its end. */
  async function reading(): Promise<Reading> {
    const t = drawn(true, messages(1, 120));
    await t.shell.answer('snapshot', both());
    await conversationAnswered(t);
    expect(t.box.below).toBe(0);
    return t;
  }

  /** The user scrolls (the wheel, the keys, the scrollbar) to `below` pixels above the end. */
  const userScrolls =
    (below: number) =>
    ({ chat, box }: Reading) => {
      box.scrollTop = box.scrollHeight - box.clientHeight - below;
      chat.conversation.historyScrolled();
    };
  /** The window's width changes, so every message wraps to rows of `rowHeight`; the observer reports it. */
  const rewraps =
    (rowHeight: number) =>
    ({ chat, box }: Reading) => {
      box.rowHeight = rowHeight;
      chat.conversation.historyResized();
    };
  /** As `rewraps`, but the engine's scroll event, which the change causes, comes before the observer's report. */
  const rewrapsScrolling =
    (rowHeight: number) =>
    ({ chat, box }: Reading) => {
      box.rowHeight = rowHeight;
      chat.conversation.historyScrolled();
      chat.conversation.historyResized();
    };
  const trayTakes =
    (px: number) =>
    ({ chat, box }: Reading) => {
      box.clientHeight -= px;
      chat.conversation.historyResized();
    };
  const olderPageInFront = async (t: Reading) => {
    userScrolls(t.box.scrollHeight)(t);
    void t.chat.conversation.loadOlder();
    await answerFromStore(t.shell, t.stored);
    await t.shell.answer('snapshot', both());
    await conversationAnswered(t);
  };
  const sends = async (t: Reading) => {
    t.chat.editDraft('送信');
    void t.chat.send();
    await t.shell.answer('send_message', 'id');
    await t.shell.answer('snapshot', both());
    await conversationAnswered(t);
  };

  it.each([
    ['opened', true, 1, []],
    ['the user scrolls 100 px up', false, 1, [userScrolls(100)]],
    ['scrolled up inside the newest page', false, 10, [userScrolls(300)]],
    ['scrolled up, then back down to the end', true, 1, [userScrolls(300), userScrolls(0)]],
    ['at its end, narrowed: the messages wrap taller', true, 1, [rewraps(80)]],
    ['at its end, narrowed, the engine scrolling first', true, 1, [rewrapsScrolling(80)]],
    ['at its end, widened: the messages wrap shorter', true, 1, [rewrapsScrolling(45)]],
    ['at its end, the tray takes 179 px', true, 10, [trayTakes(179)]],
    ['scrolled up, narrowed', false, 1, [userScrolls(300), rewraps(80)]],
    ['scrolled up, widened until the engine holds it at the end', false, 1, [userScrolls(300), rewrapsScrolling(40)]],
    ['at the top, an older page put in front', false, 1, [olderPageInFront]],
    ['scrolled up, then a message sent', true, 1, [userScrolls(300), sends]],
  ])('%s: at its end=%s, then %i arrive', async (_, atEnd, arriving, steps) => {
    const t = await reading();
    for (const step of steps) await step(t);
    expect(t.chat.conversation.atEnd).toBe(atEnd);
    if (atEnd) expect(t.box.below).toBe(0);

    // Then messages arrive in one refresh: scrolled into view and read at
    // the end; elsewhere the message read at the top stays where it is on
    // screen, and they are unread.
    const read = t.box.readAtTop();
    const place = t.box.onScreen(read);
    t.stored.push(...messages(200, 200 + arriving - 1));
    vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
    await t.shell.answer('snapshot', both());
    expect(await conversationAnswered(t)).toBe(atEnd);
    expect(t.chat.conversation.messages.at(-1)!.seq).toBe(200 + arriving - 1);
    if (atEnd) expect(t.box.below).toBe(0);
    else expect(t.box.onScreen(read)).toBe(place);
  });

  /**
   * Answers every call the view makes, from `stored` and with `peers()` for
   * the snapshot, until it makes no more, the observer reporting the rows
   * drawn after each; how many "mark_read" calls it answered.
   */
  async function answerAll({ chat, shell, stored }: Reading, peers: () => Snapshot): Promise<number> {
    let marked = 0;
    for (;;) {
      if (pending(shell, 'list_messages') > 0) await answerFromStore(shell, stored);
      else if (pending(shell, 'snapshot') > 0) await shell.answer('snapshot', peers());
      else if (pending(shell, 'mark_read') > 0) {
        await shell.answer('mark_read');
        marked += 1;
      } else return marked;
      chat.conversation.historyResized();
    }
  }

  const fromSato = (from: number, count: number) =>
    Array.from({ length: count }, (_, i) => message(from + i, { peerId: 'sato', outgoing: false }));
  const seqs = (list: readonly Message[]) => list.map((m) => m.seq);

  // 佐藤's conversation of 120 messages, its newest page drawn, and the
  // reader 300 px up in it; then `arriving` come at each of `refreshes`
  // refreshes. Above the end, what is loaded after the message read at the
  // top stays within the bound, one run of the history, with that message
  // where it was; nothing is marked read and the row counts every arrival.
  // Then the reader scrolls down, again and again: each time the run goes on
  // into what follows, until the newest is loaded and the end is the end.
  it.each([
    [0, 3, 1],
    [10, 1, 1],
    [100, 3, 1],
    [100, 30, 7],
    [549, 1, 2],
    [550, 1, 2],
    [2500, 1, 6],
  ])('%i arrive at each of %i refreshes while scrolled up: bounded, in place; down to the newest in %i scrolls', async (arriving, refreshes, scrolls) => {
    const t = drawn(true, fromSato(1, 120));
    let unread = 0;
    let marked = 0;
    const peers = () => snapshot({ peers: [me, { ...sato, unread }] });
    const answered = async () => {
      const marks = await answerAll(t, peers);
      if (marks > 0) unread = 0;
      marked += marks;
    };
    await answered();
    void t.chat.choosePeer('sato');
    await answered();
    expect(t.box.below).toBe(0);
    marked = 0;
    userScrolls(300)(t);
    const read = t.box.readAtTop();
    const place = t.box.onScreen(read);
    const first = t.stored.findIndex((m) => m.seq === t.chat.conversation.messages[0].seq);
    const readIndex = t.chat.conversation.messages.indexOf(read);

    for (let r = 0; r < refreshes; r++) {
      t.stored.push(...fromSato(t.stored.at(-1)!.seq + 1, arriving));
      unread += arriving;
      vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
      await answered();
    }
    const came = arriving * refreshes;
    const loaded = t.chat.conversation.messages;
    expect(seqs(loaded)).toEqual(seqs(t.stored.slice(first, first + Math.min(50 + came, readIndex + 1 + MAX_AHEAD))));
    expect([t.box.onScreen(read), t.chat.conversation.atEnd, t.chat.conversation.olderLoaded]).toEqual([place, false, false]);
    expect(marked).toBe(0);
    expect(shownUnread(t.chat.peerRows[1].peer, t.chat.conversation.readPeerId)).toBe(came);

    let scrolled = 0;
    while (!t.chat.conversation.atEnd && scrolled <= scrolls) {
      userScrolls(0)(t);
      scrolled += 1;
      const down = t.box.readAtTop();
      const there = t.box.onScreen(down);
      await answered();
      // One run from the first loaded message on, each shown once, what
      // follows drawn below the reader; nothing marked read before the end.
      const run = t.chat.conversation.messages;
      expect(seqs(run)).toEqual(seqs(t.stored.slice(first, first + run.length)));
      expect(t.box.onScreen(down)).toBe(there);
      if (!t.chat.conversation.atEnd) expect(marked).toBe(0);
    }
    expect(scrolled).toBe(scrolls);
    expect(t.chat.conversation.messages.at(-1)).toEqual(t.stored.at(-1));

    // At the end and at the newest: marked read, the count cleared, and the next refresh keeps to the newest page.
    vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
    await answered();
    vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
    await answered();
    expect(marked).toBeGreaterThan(0);
    expect(shownUnread(t.chat.peerRows[1].peer, t.chat.conversation.readPeerId)).toBe(0);
    expect([t.chat.conversation.messages, t.box.below]).toEqual([storedPage(t.stored), 0]);
  });

  it('read at the top of eleven pages, a burst adds nothing, and the end of those is not the end', async () => {
    const t = drawn(true, messages(1, 700));
    await t.shell.answer('snapshot', both());
    await conversationAnswered(t);
    for (let page = 0; page < 11; page++) await olderPageInFront(t);
    userScrolls(t.box.scrollHeight)(t);
    expect([t.chat.conversation.messages.length, t.box.scrollTop]).toEqual([600, 0]);
    const loaded = t.chat.conversation.messages;

    t.stored.push(...messages(1000, 1099));
    await timedRefresh(t.shell, both());
    expect(await answerAll(t, both)).toBe(0);
    expect(t.chat.conversation.messages).toEqual(loaded);

    userScrolls(0)(t);
    expect(t.chat.conversation.atEnd).toBe(false);
    await answerAll(t, both);
    expect(t.chat.conversation.messages.at(-1)).toEqual(t.stored.at(-1));
    userScrolls(0)(t);
    expect(t.chat.conversation.atEnd).toBe(true);
  });

  it('a message sent while the way down reads on is sent, and the history ends on the newest page', async () => {
    const t = await reading();
    userScrolls(300)(t);
    t.stored.push(...messages(200, 200 + 2500 - 1));
    await timedRefresh(t.shell, both());
    await answerAll(t, both);
    userScrolls(0)(t);
    expect(pending(t.shell, 'list_messages')).toBe(1);

    t.chat.editDraft('送信');
    void t.chat.send();
    expect(pending(t.shell, 'send_message')).toBe(1);
    t.stored.push(message(5000, { text: '送信' }));
    await t.shell.answer('send_message', 'id');
    await answerAll(t, both);
    await timedRefresh(t.shell, both());
    expect(await answerAll(t, both)).toBe(1);
    expect([t.chat.conversation.messages, t.box.below]).toEqual([storedPage(t.stored), 0]);
  });

  // The transfers page and back: the history is drawn anew, and the message
  // that was at the top of the view comes back at its offset; at the end,
  // the end. What came meanwhile joins at the next refresh, and a window
  // resized meanwhile wraps every row anew.
  it.each([
    ['at its end', true, [], 0, 60],
    ['at its end, 30 arrive meanwhile', true, [], 30, 60],
    ['scrolled up 300 px', false, [userScrolls(300)], 0, 60],
    ['at the top, under the button', false, [userScrolls(2540)], 0, 60],
    ['half a row down from the top', false, [userScrolls(2540 - 70)], 0, 60],
    ['scrolled up, 30 arrive meanwhile', false, [userScrolls(300)], 30, 60],
    ['scrolled up, narrowed meanwhile', false, [userScrolls(300)], 0, 80],
    ['at the top of an older page put in front', false, [olderPageInFront], 0, 60],
  ])('%s: back from the transfers page at its end=%s, else at the message read at the top', async (_, atEnd, steps, arriving, rowHeight) => {
    const t = await reading();
    for (const step of steps) await step(t);
    const read = t.box.readAtTop();
    const place = t.box.onScreen(read);

    t.chat.toggleTransfers();
    t.page.history = undefined;
    t.stored.push(...messages(200, 200 + arriving - 1));
    await timedRefresh(t.shell, both());
    expect(pending(t.shell, 'list_messages')).toBe(0);

    const again = new LaidOutHistory(() => t.chat.conversation.messages, 500, rowHeight);
    t.page.history = again;
    t.chat.toggleTransfers();
    await settle();
    t.chat.conversation.historyResized();
    const shown = () => (atEnd ? again.below : again.onScreen(read));
    expect(shown()).toBe(atEnd ? 0 : place);

    await timedRefresh(t.shell, both());
    await conversationAnswered(t);
    expect(t.chat.conversation.messages.at(-1)).toEqual(t.stored.at(-1));
    expect(shown()).toBe(atEnd ? 0 : place);
  });

  it.each([
    ['at the top, under the button', 0],
    ['half a row down', 70],
    ['three rows down', 40 + 3 * 60 + 10],
  ])('%s: the message read at the top stays where it is on screen as an older page is put in front', async (_, top) => {
    const { chat, shell, box, stored } = await reading();
    box.scrollTop = top;
    chat.conversation.historyScrolled();
    const read = box.readAtTop();
    const place = box.onScreen(read);
    void chat.conversation.loadOlder();
    await answerFromStore(shell, stored);
    await shell.answer('snapshot', both());
    await conversationAnswered({ chat, shell, stored });
    expect(chat.conversation.messages.length).toBe(100);
    expect([box.onScreen(read), box.scrollTop]).toEqual([place, top + 50 * 60]);
  });

  // 佐藤 sends; 鈴木 has 3 messages unread all along. The snapshot counts
  // what came since the last "mark_read", before that refresh's own.
  describe('unread counts', () => {
    const suzuki = peer({ deviceId: 'suzuki', displayName: '鈴木', unread: 3 });

    async function satoOpen(focused: boolean) {
      const { chat, shell, box, stored } = drawn(focused, fromSato(1, 30));
      const peers = (unread: number) => snapshot({ peers: [me, { ...sato, unread }, suzuki] });
      await shell.answer('snapshot', peers(0));
      await conversationAnswered({ chat, shell, stored: [] });
      void chat.choosePeer('sato');
      await shell.answer('snapshot', peers(0));
      await conversationAnswered({ chat, shell, stored });
      let unread = 0;
      const marks: boolean[] = [];
      const refresh = async () => {
        vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
        await shell.answer('snapshot', peers(unread));
        const marked = await conversationAnswered({ chat, shell, stored });
        if (marked) unread = 0;
        marks.push(marked);
      };
      const arrive = async (count: number) => {
        stored.push(...fromSato(stored.at(-1)!.seq + 1, count));
        unread += count;
        await refresh();
      };
      const shown = () => [shownUnread(chat.peerRows[1].peer, chat.conversation.readPeerId), chat.title];
      return { chat, box, arrive, refresh, marks, shown };
    }

    type Open = Awaited<ReturnType<typeof satoOpen>>;
    const up = ({ chat, box }: Open) => {
      box.scrollTop -= 300;
      chat.conversation.historyScrolled();
    };
    const down = ({ chat, box }: Open) => {
      box.scrollTop = box.scrollHeight;
      chat.conversation.historyScrolled();
    };
    const arrive = (count: number) => (open: Open) => open.arrive(count);
    const refresh = (open: Open) => open.refresh();

    it.each([
      ['at its end', true, [true, true], 0, [arrive(2), arrive(2)]],
      ['scrolled up', true, [false, false], 4, [up, arrive(2), arrive(2)]],
      ['scrolled up, then back down to the end', true, [false, true], 0, [up, arrive(2), down, refresh]],
      ['a burst while at its end', true, [true, true, true], 0, [arrive(49), arrive(49), arrive(49)]],
      ['at its end, the window without the focus', false, [false], 2, [arrive(2)]],
    ])('%s (focused=%s): marked read per refresh %j, the row counts %i', async (_, focused, marks, count, steps) => {
      const open = await satoOpen(focused);
      for (const step of steps) await step(open);
      expect(open.marks).toEqual(marks);
      const title = count + 3 > 0 ? `(${count + 3}) Tovik LAN Messenger` : 'Tovik LAN Messenger';
      expect(open.shown()).toEqual([count, title]);
    });

    it('counts only what no refresh marked read, whether the user scrolls or leaves for the transfers page', async () => {
      const open = await satoOpen(true);
      await open.arrive(5);
      expect(open.shown()).toEqual([0, '(3) Tovik LAN Messenger']);
      // Those five were on screen when they were marked read.
      up(open);
      expect(open.shown()).toEqual([0, '(3) Tovik LAN Messenger']);
      await open.arrive(2);
      expect(open.shown()).toEqual([2, '(5) Tovik LAN Messenger']);
      down(open);
      expect(open.shown()).toEqual([2, '(5) Tovik LAN Messenger']);
      await open.refresh();
      expect(open.shown()).toEqual([0, '(3) Tovik LAN Messenger']);

      open.chat.toggleTransfers();
      expect(open.shown()).toEqual([0, '(3) Tovik LAN Messenger']);
      await open.arrive(1);
      expect(open.marks.at(-1)).toBe(false);
      expect(open.shown()).toEqual([1, '(4) Tovik LAN Messenger']);
    });
  });
});

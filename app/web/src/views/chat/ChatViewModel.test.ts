import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Snapshot, Transfer } from '../../lib/snapshot';
import type { Message } from '../../lib/conversation';
import { shownUnread } from '../../lib/chat';
import {
  answerFromStore,
  both,
  choose,
  key,
  loadedChat,
  me,
  mountChat,
  pending,
  poll as timedRefresh,
  sato,
  storedPage,
  texts,
  unmountAll,
} from '../../testing/chat-model';
import { FakePage, LaidOutHistory, scrollBox } from '../../testing/fake-page';
import { FakeShell, picker, settle } from '../../testing/fake-shell';
import { file, message, messages, NOW, peer, snapshot, transfer } from '../../testing/records';
import { ChatViewModel, SNAPSHOT_INTERVAL_MS } from './ChatViewModel.svelte';

// The view model runs here without any component or DOM: the polls are the
// fake shell's answers and the timers are vitest's.

const store = (): Snapshot =>
  snapshot({
    peers: [
      peer({ deviceId: 'me', displayName: 'このPC', latencyMs: null, lastSeen: NOW }),
      peer({ deviceId: 'a', displayName: '青木' }),
      peer({ deviceId: 'b', displayName: '馬場', lastSeen: NOW - 60 }),
    ],
    transfers: [transfer({ transferId: 't1', peerId: 'a' }), transfer({ transferId: 't2', peerId: 'b', status: 'completed' })],
  });
const history = () => messages(1, 3);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
});

afterEach(() => {
  unmountAll();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/** One timed refresh answered with `next` and `newest`, each a fresh copy as the transport delivers it. */
async function poll(shell: FakeShell, next: Snapshot, newest = history()): Promise<void> {
  vi.advanceTimersByTime(2000);
  await shell.answer('snapshot', structuredClone(next));
  await shell.answer('list_messages', structuredClone(newest));
}

function held(chat: ChatViewModel) {
  const snapshot = chat.snapshot!;
  return {
    peers: snapshot.peers,
    transfers: snapshot.transfers,
    rows: chat.peerRows,
    messages: chat.messages,
    shown: chat.shown,
    snapshot,
  };
}

describe('reuse from poll to poll', () => {
  it('keeps every record, row and message of a poll that changes nothing but the clock', async () => {
    const shell = new FakeShell();
    const { chat } = await loadedChat(shell, store(), history());
    const before = held(chat);

    await poll(shell, { ...store(), now: NOW + 2 });
    const after = held(chat);
    expect(after.snapshot).not.toBe(before.snapshot);
    expect(after.snapshot.now).toBe(NOW + 2);
    for (const part of ['peers', 'transfers', 'rows', 'messages', 'shown'] as const) expect(after[part]).toBe(before[part]);
    expect(chat.listedRows).toBe(before.rows);
  });

  it('gives a new object only to the record whose field changed', async () => {
    const shell = new FakeShell();
    const { chat } = await loadedChat(shell, store(), history());
    const before = held(chat);

    const next = store();
    next.peers[1].unread = 4;
    next.transfers[0].status = 'transferring';
    const newest = [...history().slice(0, 2), message(3, { status: 'unconfirmed' })];
    await poll(shell, next, newest);

    const after = held(chat);
    const renewed = <T>(now: T[], then: T[]) => now.map((record, i) => record !== then[i]);
    expect(renewed(after.peers, before.peers)).toEqual([false, true, false]);
    expect(renewed(after.rows, before.rows)).toEqual([false, true, false]);
    expect(renewed(after.transfers, before.transfers)).toEqual([true, false]);
    expect(renewed(after.messages, before.messages)).toEqual([false, false, true]);
    expect([after.peers[1].unread, after.rows[1].peer.unread, after.messages[2].status]).toEqual([4, 4, 'unconfirmed']);
  });

  it('renews the row of a peer that the clock turns offline, and only that one', async () => {
    const shell = new FakeShell();
    const { chat } = await loadedChat(shell, store(), history());
    const before = held(chat);

    await poll(shell, { ...store(), now: NOW + 30 });
    const after = held(chat);
    expect(after.peers).toBe(before.peers);
    expect(after.rows.map((row, i) => row !== before.rows[i])).toEqual([false, false, true]);
    expect([after.rows[2].presence, after.rows[2].latency]).toEqual(['offline', '—']);
  });

  it('keeps the speed view while the check reads the same', async () => {
    const shell = new FakeShell();
    const { chat } = await loadedChat(shell, store(), history());
    const view = { checkId: 'c1', peerId: 'a', outgoing: true, status: 'running', phase: 'upload' };
    vi.advanceTimersByTime(250);
    await shell.answer('speed_snapshot', { ...view });
    const first = chat.speed;
    vi.advanceTimersByTime(250);
    await shell.answer('speed_snapshot', { ...view });
    expect(chat.speed).toBe(first);
    vi.advanceTimersByTime(250);
    await shell.answer('speed_snapshot', { ...view, phase: 'download' });
    expect(chat.speed).not.toBe(first);
    expect(chat.speed!.phase).toBe('download');
  });
});

describe('derived values', () => {
  it('counts the unread messages of every peer for the title and the active transfers of every peer', async () => {
    const shell = new FakeShell();
    const { chat } = await loadedChat(shell, store(), history());
    expect([chat.title, chat.transferCount]).toEqual(['Tovik LAN Messenger', 1]);

    const next = store();
    next.peers[2].unread = 2;
    next.peers[1].unread = 1;
    chat.search = 'zzz';
    await poll(shell, next);
    expect([chat.title, chat.listedRows]).toEqual(['(3) Tovik LAN Messenger', []]);
  });
});

// ── The view's own steps, as its controls start them ──

describe('refresh', () => {

  it('skips each poll while its previous call is pending, never queueing it', async () => {
    const shell = new FakeShell();
    mountChat(shell);
    expect(shell.commands().map((c) => c.cmd)).toEqual(['snapshot']);

    vi.advanceTimersByTime(6000);
    expect(shell.commands('snapshot').length).toBe(1);
    expect(shell.commands('speed_snapshot').length).toBe(1);

    await shell.answer('snapshot', snapshot());
    await shell.answer('speed_snapshot', null);
    expect(shell.commands('snapshot').length).toBe(1);
    vi.advanceTimersByTime(250);
    expect(shell.commands('speed_snapshot').length).toBe(2);
    vi.advanceTimersByTime(1750);
    expect(shell.commands('snapshot').length).toBe(2);
    expect(shell.commands('list_messages')).toEqual([]);
  });

  it('selects the first listed peer whatever the search, and drops a conversation of a peer no longer selected', async () => {
    const shell = new FakeShell();
    const { chat } = mountChat(shell);
    chat.search = '佐藤';
    await shell.answer('snapshot', both());
    expect(shell.commands('list_messages').map((c) => c.args)).toEqual([{ peerId: 'me' }]);
    expect(chat.listedRows.map((r) => r.peer.displayName)).toEqual(['佐藤']);

    // Chosen while the refresh waits for the own conversation: that answer is stale.
    void chat.choosePeer('sato');
    await shell.answer('list_messages', [message(1, { text: '自分宛のメモ' })]);
    expect(texts(chat)).toEqual([]);
    expect(chat.selectedPeer!.displayName).toBe('佐藤');
    expect([chat.selectedPeerId, chat.page]).toEqual(['sato', 'chat']);

    await timedRefresh(shell, both(), [message(2, { peerId: 'sato', outgoing: false, text: 'こんにちは' })]);
    expect(shell.commands('list_messages').at(-1)!.args).toEqual({ peerId: 'sato' });
    expect(texts(chat)).toEqual(['こんにちは']);
  });

  it('keeps loaded older history under newer pages until the history is deleted elsewhere', async () => {
    const shell = new FakeShell();
    const { chat, page } = await loadedChat(shell, both(), messages(51, 100));
    page.history = scrollBox(5000, 500, 40);
    chat.historyScrolled();

    void chat.loadOlder();
    expect(shell.commands('list_messages').at(-1)!.args).toEqual({ peerId: 'me', before: 51 });
    await shell.answer('list_messages', messages(1, 50));
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', [...messages(52, 100), message(101)]);
    expect(texts(chat).length).toBe(101);
    expect([texts(chat)[0], texts(chat).at(-1)]).toEqual(['text 1', 'text 101']);
    // Read at the top: neither the older page nor the new message moved the history.
    expect(page.history.scrollTop).toBe(40);

    void chat.loadOlder();
    expect(shell.commands('list_messages').at(-1)!.args).toEqual({ peerId: 'me', before: 1 });
    await shell.answer('list_messages', []);
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', [...messages(52, 100), message(101)]);
    expect(chat.notice).toBe('これより前の履歴はありません');
    expect(texts(chat).length).toBe(101);
    // The notice stays through the next command; only its own button closes it.
    void chat.loadOlder();
    expect(chat.notice).toBe('これより前の履歴はありません');
    await shell.answer('list_messages', []);
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', [...messages(52, 100), message(101)]);

    await timedRefresh(shell, both(), []);
    expect([chat.messages, chat.selectedPeer!.displayName]).toEqual([[], 'このPC']);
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
    chat.historyScrolled();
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
    chat.historyScrolled();
    history.clientHeight = height;
    chat.historyResized();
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

  it('neither fetches nor marks read on the transfers page, and keeps the last messages for the way back', async () => {
    const shell = new FakeShell();
    const page = new FakePage();
    page.focused = true;
    const { chat } = await loadedChat(shell, both(), [message(1)], page);
    await shell.answer('mark_read');

    chat.toggleTransfers();
    expect(chat.page).toBe('transfers');
    await timedRefresh(shell, both());
    expect(shell.commands('list_messages').length).toBe(1);
    expect(shell.commands('mark_read').length).toBe(1);

    chat.toggleTransfers();
    expect([chat.page, texts(chat)]).toEqual(['chat', ['text 1']]);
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
    void mounted.chat.loadOlder();
    await answerFromStore(shell, stored);
    await shell.answer('snapshot', both());
    await answerFromStore(shell, stored);
    expect([mounted.chat.olderLoaded, mounted.chat.messages.length]).toEqual([true, stored.length]);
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
    expect(seqs(chat.messages)).toEqual(seqs(stored));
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
    expect(seqs(chat.messages)).toEqual(seqs(shown));
    expect(chat.olderLoaded).toBe(kept);
    // At the end before the burst: the newest message is scrolled into view either way.
    expect(page.history.scrollTop).toBe(5000);

    // Started again from the newest page, as on opening: the next poll keeps to it.
    await timedRefresh(shell, both());
    expect(await answerFromStore(shell, stored)).toEqual([undefined]);
    expect(seqs(chat.messages)).toEqual(seqs(shown));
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
    expect([chat.messages, chat.olderLoaded]).toEqual([[], false]);

    await timedRefresh(shell, both());
    expect(await answerFromStore(shell, stored)).toEqual([undefined]);
    expect(seqs(chat.messages)).toEqual(seqs(storedPage(stored)));
  });

  it('drops an older page that arrives after a refresh started the history again from its newest page', async () => {
    const shell = new FakeShell();
    const stored = notes(1, 100);
    const { chat } = await loadedChat(shell, both(), storedPage(stored));
    void chat.loadOlder();
    stored.push(...notes(101, 60));
    vi.advanceTimersByTime(2000);
    await shell.answer('snapshot', both());
    const [older, newest] = shell.commands('list_messages').filter((c) => !c.answered);
    newest.resolve(storedPage(stored));
    await settle();
    older.resolve(storedPage(stored, older.args.before as number));
    await settle();
    expect(seqs(chat.messages)).toEqual(seqs(storedPage(stored)));
  });

  it('after the history was deleted elsewhere and a burst came, shows only what is stored', async () => {
    const shell = new FakeShell();
    const { chat } = await olderPagesLoaded(shell, notes(1, 100));
    const after = notes(201, 60);
    await timedRefresh(shell, both());
    expect(await answerFromStore(shell, after)).toEqual([undefined, 3 * 211]);
    expect(seqs(chat.messages)).toEqual(seqs(after));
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
    box: LaidOutHistory;
    stored: Message[];
  }

  /**
   * Answers the refresh's conversation calls from `stored`, then the observer
   * reports the rows drawn, and "mark_read" is answered when it is called;
   * whether it was.
   */
  async function conversationAnswered({ chat, shell, stored }: Omit<Reading, 'box'>): Promise<boolean> {
    await answerFromStore(shell, stored);
    chat.historyResized();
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
    const box = new LaidOutHistory(() => chat.messages, 500);
    page.history = box;
    return { chat, shell, box, stored };
  }

  /** The own notes, 120 of them, the newest page loaded and drawn at its end. */
  async function reading(): Promise<Reading> {
    const { chat, shell, box, stored } = drawn(true, messages(1, 120));
    await shell.answer('snapshot', both());
    await conversationAnswered({ chat, shell, stored });
    expect(box.below).toBe(0);
    return { chat, shell, box, stored };
  }

  /** The user scrolls (the wheel, the keys, the scrollbar) to `below` pixels above the end. */
  const userScrolls =
    (below: number) =>
    ({ chat, box }: Reading) => {
      box.scrollTop = box.scrollHeight - box.clientHeight - below;
      chat.historyScrolled();
    };
  /** The window's width changes, so every message wraps to rows of `rowHeight`; the observer reports it. */
  const rewraps =
    (rowHeight: number) =>
    ({ chat, box }: Reading) => {
      box.rowHeight = rowHeight;
      chat.historyResized();
    };
  /** As `rewraps`, but the engine's scroll event, which the change causes, comes before the observer's report. */
  const rewrapsScrolling =
    (rowHeight: number) =>
    ({ chat, box }: Reading) => {
      box.rowHeight = rowHeight;
      chat.historyScrolled();
      chat.historyResized();
    };
  const trayTakes =
    (px: number) =>
    ({ chat, box }: Reading) => {
      box.clientHeight -= px;
      chat.historyResized();
    };
  const olderPageInFront = async (t: Reading) => {
    userScrolls(t.box.scrollHeight)(t);
    void t.chat.loadOlder();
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
    ['opened', true, []],
    ['the user scrolls 100 px up', false, [userScrolls(100)]],
    ['scrolled up, then back down to the end', true, [userScrolls(300), userScrolls(0)]],
    ['at its end, narrowed: the messages wrap taller', true, [rewraps(80)]],
    ['at its end, narrowed, the engine scrolling first', true, [rewrapsScrolling(80)]],
    ['at its end, widened: the messages wrap shorter', true, [rewrapsScrolling(45)]],
    ['at its end, the tray takes 179 px', true, [trayTakes(179)]],
    ['scrolled up, narrowed', false, [userScrolls(300), rewraps(80)]],
    ['scrolled up, widened until the engine holds it at the end', false, [userScrolls(300), rewrapsScrolling(40)]],
    ['at the top, an older page put in front', false, [olderPageInFront]],
    ['scrolled up, then a message sent', true, [userScrolls(300), sends]],
  ])('%s: at its end=%s', async (_, atEnd, steps) => {
    const t = await reading();
    for (const step of steps) await step(t);
    expect(t.chat.atEnd).toBe(atEnd);
    if (atEnd) expect(t.box.below).toBe(0);

    // Then a message arrives: scrolled into view and read at the end;
    // elsewhere the history stays where the user left it, and it is unread.
    const top = t.box.scrollTop;
    t.stored.push(message(200));
    vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
    await t.shell.answer('snapshot', both());
    expect(await conversationAnswered(t)).toBe(atEnd);
    if (atEnd) expect(t.box.below).toBe(0);
    else expect(t.box.scrollTop).toBe(top);
  });

  it.each([
    ['at the top, under the button', 0],
    ['half a row down', 70],
    ['three rows down', 40 + 3 * 60 + 10],
  ])('%s: the message read at the top stays where it is on screen as an older page is put in front', async (_, top) => {
    const { chat, shell, box, stored } = await reading();
    box.scrollTop = top;
    chat.historyScrolled();
    const read = box.readAtTop();
    const place = box.onScreen(read);
    void chat.loadOlder();
    await answerFromStore(shell, stored);
    await shell.answer('snapshot', both());
    await conversationAnswered({ chat, shell, stored });
    expect(chat.messages.length).toBe(100);
    expect([box.onScreen(read), box.scrollTop]).toEqual([place, top + 50 * 60]);
  });

  // 佐藤 sends; 鈴木 has 3 messages unread all along. The snapshot counts
  // what came since the last "mark_read", before that refresh's own.
  describe('unread counts', () => {
    const suzuki = peer({ deviceId: 'suzuki', displayName: '鈴木', unread: 3 });
    const fromSato = (from: number, count: number) =>
      Array.from({ length: count }, (_, i) => message(from + i, { peerId: 'sato', outgoing: false }));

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
      const shown = () => [shownUnread(chat.peerRows[1].peer, chat.readPeerId), chat.title];
      return { chat, box, arrive, refresh, marks, shown };
    }

    type Open = Awaited<ReturnType<typeof satoOpen>>;
    const up = ({ chat, box }: Open) => {
      box.scrollTop -= 300;
      chat.historyScrolled();
    };
    const down = ({ chat, box }: Open) => {
      box.scrollTop = box.scrollHeight;
      chat.historyScrolled();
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

describe('command wrapper', () => {

  it('drops actions while a command runs; choosing a peer and typing still work', async () => {
    const shell = new FakeShell();
    const { chat } = await loadedChat(shell);
    chat.editDraft('下書き');
    void chat.refreshPeers();
    expect(chat.busy).toBe(true);

    chat.openSettings();
    expect(key(chat, { key: 'Enter' }).defaultPrevented).toBe(true);
    void chat.pickPresence('away');
    void chat.choosePeer('sato');
    expect(shell.commands().map((c) => c.cmd)).toEqual([
      'snapshot',
      'list_messages',
      'refresh_peers',
      'snapshot',
    ]);
    expect(chat.error).toBe('');
    await shell.answer('snapshot', both());
    expect(shell.commands('list_messages').at(-1)!.args).toEqual({ peerId: 'sato' });
  });

  it('keeps a poll error and the last good snapshot until dismissed or the next command', async () => {
    const shell = new FakeShell();
    const { chat } = await loadedChat(shell);
    vi.advanceTimersByTime(2000);
    await shell.fail('snapshot', 'database is locked');
    expect(chat.error).toBe('database is locked');
    expect(chat.listedRows.length).toBe(2);

    await timedRefresh(shell, both(), []);
    expect(chat.error).toBe('database is locked');
    // The alert's close button.
    chat.error = '';
    expect(chat.error).toBe('');

    vi.advanceTimersByTime(250);
    await shell.fail('speed_snapshot', 'speed failed');
    expect(chat.error).toBe('speed failed');
    void chat.refreshPeers();
    expect(chat.error).toBe('');
    const refreshes = shell.commands('snapshot').length;
    await shell.fail('refresh_peers', '検索を開始できません');
    expect(chat.error).toBe('検索を開始できません');
    expect(shell.commands('snapshot').length).toBe(refreshes);
  });

  it('runs the wrapper refresh only when no refresh is running', async () => {
    const shell = new FakeShell();
    const { chat } = await loadedChat(shell);
    vi.advanceTimersByTime(2000);
    void chat.refreshPeers();
    await shell.answer('refresh_peers');
    expect(shell.commands('snapshot').length).toBe(2);
    expect(chat.busy).toBe(false);
  });

  it('in a plain browser calls nothing and opens the settings as a browser window', async () => {
    const shell = new FakeShell(false);
    const { chat, page } = mountChat(shell);
    vi.advanceTimersByTime(6000);
    await settle();
    expect(shell.calls).toEqual([]);
    expect([chat.storedPresence, chat.displayName, chat.listening]).toEqual(['online', 'このPC', '受信停止中']);

    chat.openSettings();
    chat.openSettings();
    expect(page.opened).toEqual([
      ['?view=settings', 'tovik-settings', 'width=680,height=760'],
      ['?view=settings', 'tovik-settings', 'width=680,height=760'],
    ]);
    expect(shell.calls).toEqual([]);
  });
});

describe('conversation', () => {

  it('drops a second retry while the first runs', async () => {
    const shell = new FakeShell();
    const { chat } = await loadedChat(shell, both(), [message(4, { status: 'unconfirmed' }), message(5, { status: 'failed' })]);
    const [unconfirmed, failed] = chat.messages;
    void chat.retry(unconfirmed);
    void chat.retry(unconfirmed);
    void chat.retry(failed);
    expect(shell.commands('retry_message').map((c) => c.args)).toEqual([{ peerId: 'me', messageId: 'm4' }]);
  });

  it('keeps a draft per peer and sends it untrimmed; a blank draft is not sent', async () => {
    const shell = new FakeShell();
    const { chat } = await loadedChat(shell);
    chat.editDraft(' \n\u3000');
    expect(key(chat, { key: 'Enter' }).defaultPrevented).toBe(true);
    expect(shell.commands('send_message')).toEqual([]);

    chat.editDraft('  メモ  \n');
    await choose(chat, shell, 'sato');
    expect(chat.draft).toBe('');
    chat.editDraft('佐藤さんへ');
    void chat.choosePeer('me');
    expect(chat.draft).toBe('  メモ  \n');

    void chat.send();
    expect(shell.commands('send_message').map((c) => c.args)).toEqual([{ peerId: 'me', text: '  メモ  \n' }]);
    await shell.fail('send_message', '本文は空白以外の文字を含む64KiB以内で入力してください');
    expect(chat.draft).toBe('  メモ  \n');

    key(chat, { key: 'Enter' });
    await shell.answer('send_message', 'id');
    expect(chat.draft).toBe('');
    expect(shell.commands('send_message').length).toBe(2);
  });

  it.each([
    ['Shift with Enter', { key: 'Enter', shiftKey: true }, false],
    ['Enter inside a composition', { key: 'Enter', isComposing: true }, false],
    ['Enter with the input-method key code', { key: 'Enter', keyCode: 229 }, false],
    ['a plain Enter', { key: 'Enter', keyCode: 13 }, true],
  ])('%s sends=%s', async (_, init, sends) => {
    const shell = new FakeShell();
    const { chat } = await loadedChat(shell);
    chat.editDraft('こんにちは');
    const event = key(chat, init);
    expect(event.defaultPrevented).toBe(sends);
    expect(shell.commands('send_message').length).toBe(sends ? 1 : 0);
  });
});

describe('drop subscription', () => {

  function listening(shell: FakeShell) {
    const subscriptions: { event: string; complete: () => void }[] = [];
    let ended = 0;
    vi.spyOn(shell, 'listen').mockImplementation(
      (...args: unknown[]) =>
        new Promise((resolve) => {
          subscriptions.push({
            event: args[0] as string,
            complete: () =>
              resolve(async () => {
                ended += 1;
              }),
          });
        }),
    );
    return { subscriptions, ended: () => ended };
  }

  it('subscribes to drops only after the first refresh and ends the subscription at unmount', async () => {
    const shell = new FakeShell();
    const drops = listening(shell);
    const { unmount } = mountChat(shell);
    await settle();
    expect(drops.subscriptions).toEqual([]);
    await shell.answer('snapshot', both());
    expect(drops.subscriptions).toEqual([]);
    await shell.answer('list_messages', []);
    expect(drops.subscriptions.map((s) => s.event)).toEqual(['drag-drop']);
    drops.subscriptions[0].complete();
    await settle();

    unmount();
    await settle();
    expect(drops.ended()).toBe(1);
  });

  it('ends a subscription that completes after unmount at once', async () => {
    const shell = new FakeShell();
    const drops = listening(shell);
    const { unmount } = await loadedChat(shell);
    unmount();
    expect(drops.ended()).toBe(0);
    drops.subscriptions[0].complete();
    await settle();
    expect(drops.ended()).toBe(1);
  });

  it('does not subscribe in a plain browser', async () => {
    const shell = new FakeShell(false);
    const drops = listening(shell);
    mountChat(shell);
    await settle();
    expect(drops.subscriptions).toEqual([]);
  });
});

describe('transfer cards', () => {

  const card = (transferId: string, more: Partial<Transfer> = {}) =>
    transfer({ transferId, peerId: 'sato', files: [file(`${transferId}.txt`)], ...more });
  const transfers = [card('t1'), card('t2', { outgoing: true }), card('t3', { status: 'completed' })];

  async function satoChat(shell: FakeShell, first: Snapshot) {
    const mounted = await loadedChat(shell, first);
    await choose(mounted.chat, shell, 'sato', first);
    return mounted;
  }

  it.each([
    ['拒否', 't1', 'reject_transfer', (chat: ChatViewModel) => chat.rejectTransfer],
    ['中止', 't2', 'cancel_transfer', (chat: ChatViewModel) => chat.cancelTransfer],
    ['削除', 't3', 'remove_transfer', (chat: ChatViewModel) => chat.removeTransfer],
  ])('"%s" on %s calls %s through the wrapper', async (_, transferId, cmd, action) => {
    const shell = new FakeShell();
    const { chat } = await satoChat(shell, snapshot({ peers: [me, sato], transfers }));
    action(chat)(transferId);
    expect(shell.commands(cmd).map((c) => c.args)).toEqual([{ transferId }]);
    expect(chat.busy).toBe(true);
    await shell.fail(cmd, 'この転送は操作できません');
    expect(chat.error).toBe('この転送は操作できません');
  });

  it('"受信" asks for a folder first: a cancel calls nothing, a picked folder is accepted into', async () => {
    const shell = new FakeShell();
    const folders = picker(shell);
    const first = snapshot({ peers: [me, sato], transfers });
    const { chat } = await satoChat(shell, first);

    void chat.acceptTransfer('t1');
    expect(folders.spy.mock.calls).toEqual([[{ multiple: false, directory: true }]]);
    expect(chat.busy).toBe(true);
    const refreshes = shell.commands('snapshot').length;
    await folders.answer(null);
    expect(shell.commands('accept_transfer')).toEqual([]);
    expect(shell.commands('snapshot').length).toBe(refreshes + 1);
    await shell.answer('snapshot', first);
    await shell.answer('list_messages', []);

    void chat.acceptTransfer('t1');
    await folders.answer('/home/u/受信');
    expect(shell.commands('accept_transfer').map((c) => c.args)).toEqual([
      { transferId: 't1', directory: '/home/u/受信' },
    ]);
    await shell.fail('accept_transfer', '保存先に書き込めません');
    expect(chat.error).toBe('保存先に書き込めません');
    expect(chat.busy).toBe(false);
  });
});

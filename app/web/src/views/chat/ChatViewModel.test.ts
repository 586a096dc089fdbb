import { describe, expect, it, vi } from 'vitest';
import type { Snapshot, Transfer } from '../../lib/snapshot';
import {
  both,
  fakeTimersEachTest,
  choose,
  key,
  loadedChat,
  me,
  mountChat,
  poll as timedRefresh,
  sato,
  texts,
} from '../../testing/chat-model';
import { FakePage } from '../../testing/fake-page';
import { FakeShell, picker, settle } from '../../testing/fake-shell';
import { file, message, messages, NOW, peer, snapshot, transfer } from '../../testing/records';
import { ChatViewModel, SNAPSHOT_INTERVAL_MS, SPEED_INTERVAL_MS } from './ChatViewModel.svelte';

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

fakeTimersEachTest();

/** One timed refresh answered with `next` and `newest`, each a fresh copy as the transport delivers it. */
async function poll(shell: FakeShell, next: Snapshot, newest = history()): Promise<void> {
  vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
  await shell.answer('snapshot', structuredClone(next));
  await shell.answer('list_messages', structuredClone(newest));
}

function held(chat: ChatViewModel) {
  const snapshot = chat.snapshot!;
  return {
    peers: snapshot.peers,
    transfers: snapshot.transfers,
    rows: chat.peerRows,
    messages: chat.conversation.messages,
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
    vi.advanceTimersByTime(SPEED_INTERVAL_MS);
    await shell.answer('speed_snapshot', { ...view });
    const first = chat.speed;
    vi.advanceTimersByTime(SPEED_INTERVAL_MS);
    await shell.answer('speed_snapshot', { ...view });
    expect(chat.speed).toBe(first);
    vi.advanceTimersByTime(SPEED_INTERVAL_MS);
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

    vi.advanceTimersByTime(3 * SNAPSHOT_INTERVAL_MS);
    expect(shell.commands('snapshot').length).toBe(1);
    expect(shell.commands('speed_snapshot').length).toBe(1);

    await shell.answer('snapshot', snapshot());
    await shell.answer('speed_snapshot', null);
    expect(shell.commands('snapshot').length).toBe(1);
    vi.advanceTimersByTime(SPEED_INTERVAL_MS);
    expect(shell.commands('speed_snapshot').length).toBe(2);
    vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS - SPEED_INTERVAL_MS);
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
    vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
    await shell.fail('snapshot', 'database is locked');
    expect(chat.error).toBe('database is locked');
    expect(chat.listedRows.length).toBe(2);

    await timedRefresh(shell, both(), []);
    expect(chat.error).toBe('database is locked');
    // The alert's close button.
    chat.error = '';
    expect(chat.error).toBe('');

    vi.advanceTimersByTime(SPEED_INTERVAL_MS);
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
    vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
    void chat.refreshPeers();
    await shell.answer('refresh_peers');
    expect(shell.commands('snapshot').length).toBe(2);
    expect(chat.busy).toBe(false);
  });

  it('in a plain browser calls nothing and opens the settings as a browser window', async () => {
    const shell = new FakeShell(false);
    const { chat, page } = mountChat(shell);
    vi.advanceTimersByTime(3 * SNAPSHOT_INTERVAL_MS);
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
    const [unconfirmed, failed] = chat.conversation.messages;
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

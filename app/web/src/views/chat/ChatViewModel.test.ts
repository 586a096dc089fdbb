import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Snapshot } from '../../lib/snapshot';
import { FakePage } from '../../testing/fake-page';
import { FakeShell } from '../../testing/fake-shell';
import { message, messages, NOW, peer, snapshot, transfer } from '../../testing/records';
import { ChatViewModel } from './ChatViewModel.svelte';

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

let stop: (() => void) | undefined;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
});

afterEach(() => {
  stop?.();
  stop = undefined;
  vi.useRealTimers();
});

async function loaded(shell: FakeShell): Promise<ChatViewModel> {
  const chat = new ChatViewModel(shell, new FakePage());
  stop = chat.mount();
  await shell.answer('snapshot', store());
  await shell.answer('list_messages', history());
  return chat;
}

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
    const chat = await loaded(shell);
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
    const chat = await loaded(shell);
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
    const chat = await loaded(shell);
    const before = held(chat);

    await poll(shell, { ...store(), now: NOW + 30 });
    const after = held(chat);
    expect(after.peers).toBe(before.peers);
    expect(after.rows.map((row, i) => row !== before.rows[i])).toEqual([false, false, true]);
    expect([after.rows[2].presence, after.rows[2].latency]).toEqual(['offline', '—']);
  });

  it('keeps the speed view while the check reads the same', async () => {
    const shell = new FakeShell();
    const chat = await loaded(shell);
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
    const chat = await loaded(shell);
    expect([chat.title, chat.transferCount]).toEqual(['Tovik LAN Messenger', 1]);

    const next = store();
    next.peers[2].unread = 2;
    next.peers[1].unread = 1;
    chat.search = 'zzz';
    await poll(shell, next);
    expect([chat.title, chat.listedRows]).toEqual(['(3) Tovik LAN Messenger', []]);
  });
});

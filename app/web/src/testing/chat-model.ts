// The chat view model mounted without any component: the polls are the fake
// shell's answers, the document is a fake page and the timers are vitest's.
// The helpers play the steps that the view's controls would start.
import { afterEach, beforeEach, vi } from 'vitest';
import { PAGE_SIZE, type Message } from '../lib/conversation';
import type { Snapshot } from '../lib/snapshot';
import { ChatViewModel, SNAPSHOT_INTERVAL_MS, type ComposerKey } from '../views/chat/ChatViewModel.svelte';
import { FakePage } from './fake-page';
import type { FakeShell } from './fake-shell';
import { NOW, peer, snapshot } from './records';

export const me = peer({ deviceId: 'me', displayName: 'このPC', host: '192.168.1.5', latencyMs: null, lastSeen: NOW });
export const sato = peer({ deviceId: 'sato', displayName: '佐藤', host: '10.0.0.2', port: 24300 });
export const both = (): Snapshot => snapshot({ peers: [me, sato] });

export interface MountedChat {
  chat: ChatViewModel;
  page: FakePage;
  /** Stops the model as the view's unmount does. */
  unmount: () => void;
}

const running: (() => void)[] = [];

/** Mounts a chat view model; `unmountAll` stops whatever a test left running. */
export function mountChat(shell: FakeShell, page = new FakePage()): MountedChat {
  const chat = new ChatViewModel(shell, page);
  const stop = chat.mount();
  let stopped = false;
  const unmount = () => {
    if (stopped) return;
    stopped = true;
    stop();
  };
  running.push(unmount);
  return { chat, page, unmount };
}

export function unmountAll(): void {
  while (running.length > 0) running.pop()!();
}

/** Vitest's timers in each test; after it, every model stopped, every spy restored and the real timers back. */
export function fakeTimersEachTest(): void {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
  });
  afterEach(() => {
    unmountAll();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });
}

/** Mounts in the shell and answers the first refresh: the snapshot and the first peer's conversation. */
export async function loadedChat(
  shell: FakeShell,
  first: Snapshot = both(),
  messages: Message[] = [],
  page = new FakePage(),
): Promise<MountedChat> {
  const mounted = mountChat(shell, page);
  await shell.answer('snapshot', first);
  await shell.answer('list_messages', messages);
  return mounted;
}

/** Lets the snapshot timer fire and answers that refresh. */
export async function poll(shell: FakeShell, next: Snapshot, messages?: Message[]): Promise<void> {
  vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
  await shell.answer('snapshot', next);
  if (messages) await shell.answer('list_messages', messages);
}

/** Chooses a peer as a click on its row does and answers the refresh that follows. */
export async function choose(chat: ChatViewModel, shell: FakeShell, peerId: string, next: Snapshot = both()): Promise<void> {
  void chat.choosePeer(peerId);
  await shell.answer('snapshot', next);
  await shell.answer('list_messages', []);
}

/** The texts of the loaded messages, as the history shows them. */
export const texts = (chat: ChatViewModel): string[] => chat.conversation.messages.map((m) => m.text);

/** A key press in the message field; `defaultPrevented` tells whether the model suppressed it. */
export function key(chat: ChatViewModel, init: Partial<ComposerKey>) {
  const event = {
    key: 'Enter',
    shiftKey: false,
    isComposing: false,
    keyCode: 0,
    defaultPrevented: false,
    preventDefault() {
      event.defaultPrevented = true;
    },
    ...init,
  };
  chat.composerKey(event);
  return event;
}

export const pending = (shell: FakeShell, cmd: string): number => shell.commands(cmd).filter((c) => !c.answered).length;

/**
 * One page of `stored` (oldest first) as "list_messages" gives it: the newest
 * page below `before`, or with `after` the oldest page above it.
 */
export function storedPage(stored: readonly Message[], before?: number, after?: number): Message[] {
  const within = stored.filter((m) => (before === undefined || m.seq < before) && (after === undefined || m.seq > after));
  return after === undefined ? within.slice(-PAGE_SIZE) : within.slice(0, PAGE_SIZE);
}

/** The cursor of one "list_messages" call: its `before` (undefined for the newest page), or its `after`. */
export type Cursor = number | undefined | { after: number };

/**
 * Answers "list_messages" from `stored` as the store would, call after call,
 * until the view asks for no more; gives the cursor of each call answered.
 */
export async function answerFromStore(shell: FakeShell, stored: readonly Message[]): Promise<Cursor[]> {
  const cursors: Cursor[] = [];
  for (;;) {
    const call = shell.commands('list_messages').find((c) => !c.answered);
    if (!call) return cursors;
    const before = call.args.before as number | undefined;
    const after = call.args.after as number | undefined;
    cursors.push(after === undefined ? before : { after });
    await shell.answer('list_messages', storedPage(stored, before, after));
  }
}

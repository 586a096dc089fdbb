import { expect, it, vi } from 'vitest';
import type { SpeedView } from '../../lib/speed';
import { both, choose, fakeTimersEachTest, loadedChat, me, pending, poll } from '../../testing/chat-model';
import { FakeShell } from '../../testing/fake-shell';
import { snapshot, speedView } from '../../testing/records';
import { SPEED_INTERVAL_MS } from './ChatViewModel.svelte';

// The speed-check dialog as the chat view model composes it, without any
// component: its openings are counted by `opening`, one mounted dialog each.

fakeTimersEachTest();

function check(checkId: string, peerId: string, more: Partial<SpeedView> = {}): SpeedView {
  return speedView({ checkId, peerId, ...more });
}

/** Answers the pending speed poll, or the next timed one. */
async function speed(shell: FakeShell, result: SpeedView | null) {
  if (pending(shell, 'speed_snapshot') === 0) vi.advanceTimersByTime(SPEED_INTERVAL_MS);
  await shell.answer('speed_snapshot', result);
}

it('opens by itself once per incoming check id, once its peer is listed, whatever the search', async () => {
  const shell = new FakeShell();
  const { chat } = await loadedChat(shell, snapshot({ peers: [me] }));
  const dialog = chat.speedDialog;
  await speed(shell, check('c1', 'sato'));
  expect(dialog.opening).toBe(0);

  chat.search = 'zzz';
  await poll(shell, both(), []);
  await speed(shell, check('c1', 'sato'));
  expect(dialog.opening).toBe(1);
  expect([dialog.open, dialog.peer!.deviceId, dialog.session!.checkId]).toEqual([true, 'sato', 'c1']);

  dialog.close();
  expect(dialog.open).toBe(false);
  await speed(shell, check('c1', 'sato'));
  await speed(shell, check('c1', 'sato', { status: 'running' }));
  await speed(shell, check('c9', 'sato', { outgoing: true }));
  expect(dialog.opening).toBe(1);

  await speed(shell, check('c2', 'sato'));
  expect(dialog.opening).toBe(2);
  expect(dialog.open).toBe(true);
  // A new request over an open dialog opens a fresh one.
  await speed(shell, check('c3', 'sato'));
  expect(dialog.opening).toBe(3);
});

it('shows a failed command in the dialog and the alert, and follows each command with a speed poll', async () => {
  const shell = new FakeShell();
  const { chat } = await loadedChat(shell);
  await choose(chat, shell, 'sato');
  await speed(shell, check('c1', 'other', { outgoing: true, status: 'running' }));

  const dialog = chat.speedDialog;
  dialog.show(chat.selectedPeer!);
  expect(dialog.opening).toBe(1);
  expect([dialog.peer!.deviceId, dialog.session, chat.speedActive, chat.busy]).toEqual(['sato', null, true, false]);

  void dialog.runCommand('start_speed_check', { peerId: 'sato' });
  expect(shell.commands('start_speed_check').map((c) => c.args)).toEqual([{ peerId: 'sato' }]);
  expect(chat.busy).toBe(true);
  await shell.fail('start_speed_check', 'ファイル転送が終了してから測定してください');
  expect(dialog.error).toBe('ファイル転送が終了してから測定してください');
  expect(chat.error).toBe('ファイル転送が終了してから測定してください');

  void dialog.runCommand('decide_speed_check', { checkId: 'c1', decision: 'canceled' });
  expect(dialog.error).toBe('');
  await shell.answer('decide_speed_check');
  await shell.answer('speed_snapshot', check('c1', 'sato', { outgoing: true, status: 'canceled' }));
  expect(dialog.session?.status).toBe('canceled');
  await shell.answer('snapshot', both());
  await shell.answer('list_messages', []);
  expect(dialog.error).toBe('');

  dialog.close();
  dialog.show(chat.selectedPeer!);
  expect(dialog.opening).toBe(2);
});

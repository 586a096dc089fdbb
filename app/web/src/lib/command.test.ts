import { expect, it } from 'vitest';
import { FakeShell } from '../testing/fake-shell';
import { command } from './client';

it('sends a command without arguments an empty object, any other its arguments as given, and resolves with the result', async () => {
  const shell = new FakeShell();
  const cleared = command(shell, 'clear_finished_transfers');
  const listed = command(shell, 'list_messages', { peerId: 'p1', before: 7 });
  expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
    ['clear_finished_transfers', {}],
    ['list_messages', { peerId: 'p1', before: 7 }],
  ]);
  await shell.answer('clear_finished_transfers');
  await shell.answer('list_messages', []);
  expect([await cleared, await listed]).toEqual([null, []]);
});

import { expect, it } from 'vitest';
import { both, fakeTimersEachTest, loadedChat, mountChat, sato } from '../../testing/chat-model';
import { FakeShell } from '../../testing/fake-shell';
import { snapshot } from '../../testing/records';

// The add-peer form as the chat view model composes it, without any component.

fakeTimersEachTest();

it.each([
  ['before the first snapshot', null, 24250],
  ['with a stored port', 24300, 24300],
])('opens %s with the port %s', async (_, port, shown) => {
  const shell = new FakeShell();
  const { chat } = mountChat(shell);
  if (port !== null) await shell.answer('snapshot', snapshot({ settings: { ...snapshot().settings, port } }));
  chat.addPeer.show();
  expect(chat.addPeer.port).toBe(shown);
});

it('sends the host as typed and the port as it stands, stays open on failure and resets at each opening', async () => {
  const shell = new FakeShell();
  const { chat } = await loadedChat(shell);
  const form = chat.addPeer;
  form.show();
  expect([form.open, form.host, form.port]).toEqual([true, '', 24250]);

  form.host = ' 192.168.1.10 ';
  form.port = null;
  void form.connect();
  expect(shell.commands('add_peer').map((c) => c.args)).toEqual([{ host: ' 192.168.1.10 ', port: null }]);
  await shell.fail('add_peer', 'IPv4アドレスを指定してください');
  expect(chat.error).toBe('IPv4アドレスを指定してください');
  expect([form.open, form.host, form.port]).toEqual([true, ' 192.168.1.10 ', null]);

  form.close();
  expect(form.open).toBe(false);
  form.show();
  expect([form.open, form.host, form.port]).toEqual([true, '', 24250]);
});

it('opens the added peer conversation even when the search hides its row', async () => {
  const shell = new FakeShell();
  const { chat } = await loadedChat(shell);
  chat.search = 'zzz';
  chat.addPeer.show();
  chat.addPeer.host = '10.0.0.2';
  chat.addPeer.port = 24300;
  void chat.addPeer.connect();
  expect(shell.commands('add_peer').at(-1)!.args).toEqual({ host: '10.0.0.2', port: 24300 });
  await shell.answer('add_peer', sato);
  expect(chat.addPeer.open).toBe(false);
  await shell.answer('snapshot', both());
  expect(shell.commands('list_messages').at(-1)!.args).toEqual({ peerId: 'sato' });
  expect(chat.selectedPeer!.displayName).toBe('佐藤');
  expect(chat.listedRows).toEqual([]);
});

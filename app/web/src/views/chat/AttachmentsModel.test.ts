import { describe, expect, it } from 'vitest';
import type { Snapshot } from '../../lib/snapshot';
import { both, choose, fakeTimersEachTest, loadedChat, mountChat, poll, sato } from '../../testing/chat-model';
import { dropper, FakeShell, picker, type Picked } from '../../testing/fake-shell';
import { snapshot } from '../../testing/records';
import type { ChatViewModel } from './ChatViewModel.svelte';

// The attachments as the chat view model composes them, without any
// component: drops are the fake shell's notifications, the picker its answers.

fakeTimersEachTest();

/** Opens the conversation with 佐藤 on the chat page, answering its refresh. */
async function satoChat(shell: FakeShell, first: Snapshot = both()): Promise<ChatViewModel> {
  const { chat } = await loadedChat(shell, first);
  await choose(chat, shell, 'sato', first);
  return chat;
}

function addSato(chat: ChatViewModel): void {
  chat.addPeer.show();
  chat.addPeer.host = '10.0.0.2';
  void chat.addPeer.connect();
}

describe('what keeps and what empties them', () => {
  const dropped = ['/home/u/x.txt', 'C:\\Users\\u\\y.txt'];

  // Each action ends in a conversation on the chat page, where a waiting list would show.
  it.each<[string, (chat: ChatViewModel, shell: FakeShell) => Promise<void>, string[]]>([
    ['choosing another peer empties them', (chat, shell) => choose(chat, shell, 'me'), []],
    ['choosing the open peer again empties them', (chat, shell) => choose(chat, shell, 'sato'), []],
    [
      'adding a peer empties them, also when it is the open one',
      async (chat, shell) => {
        addSato(chat);
        await shell.answer('add_peer', sato);
        await shell.answer('snapshot', both());
        await shell.answer('list_messages', []);
      },
      [],
    ],
    [
      'a failed add keeps them',
      async (chat, shell) => {
        addSato(chat);
        await shell.fail('add_peer', '接続できませんでした');
        chat.addPeer.close();
      },
      dropped,
    ],
    [
      'the transfers page and back keeps them',
      async (chat, shell) => {
        chat.toggleTransfers();
        await poll(shell, both());
        chat.toggleTransfers();
      },
      dropped,
    ],
    ['a refresh keeps them', (_, shell) => poll(shell, both(), []), dropped],
    [
      '"取り消す" empties them without a command',
      async (chat, shell) => {
        const calls = shell.calls.length;
        chat.attachments.clear();
        expect(shell.calls.length).toBe(calls);
      },
      [],
    ],
    [
      'a successful offer empties them',
      async (chat, shell) => {
        void chat.attachments.offer();
        await shell.answer('offer_files');
        await shell.answer('snapshot', both());
        await shell.answer('list_messages', []);
      },
      [],
    ],
    [
      'a failed offer keeps them',
      async (chat, shell) => {
        void chat.attachments.offer();
        await shell.fail('offer_files', 'ファイルが見つかりません');
        expect(chat.error).toBe('ファイルが見つかりません');
      },
      dropped,
    ],
  ])('%s', async (_, action, left) => {
    const shell = new FakeShell();
    const drop = dropper(shell);
    const chat = await satoChat(shell);
    drop(dropped);
    expect(chat.attachments.paths).toEqual(dropped);

    await action(chat, shell);
    expect(chat.attachments.paths).toEqual(left);
  });

  // The native side refuses the whole offer when one name cannot be saved
  // on the receiver: the box must still list that file, and the others, for
  // the user to see which one to leave out.
  it('a name the native side refuses keeps all three files in order for the next try', async () => {
    const shell = new FakeShell();
    const drop = dropper(shell);
    const chat = await satoChat(shell);
    const three = ['/home/u/一つ目.txt', '/home/u/本当?.txt', '/home/u/三つ目.txt'];
    drop(three);

    void chat.attachments.offer();
    await shell.fail('offer_files', '「本当?.txt」: 安全に保存できないファイル名です');
    expect(chat.error).toBe('「本当?.txt」: 安全に保存できないファイル名です');
    expect(chat.attachments.paths).toEqual(three);
    expect(chat.busy).toBe(false);

    void chat.attachments.offer();
    expect(shell.commands('offer_files').map((c) => c.args)).toEqual([
      { peerId: 'sato', paths: three },
      { peerId: 'sato', paths: three },
    ]);
  });

  // The refusal names the item to leave out; once the user has left the
  // files out with "取り消す", the alert speaks of nothing on the screen. A
  // change of conversation empties the files but leaves the alert, as any
  // other step that is no wrapped command does.
  it.each<[string, (chat: ChatViewModel, shell: FakeShell) => Promise<void>, string]>([
    ['"取り消す" empties the alert with them', async (chat) => chat.attachments.clear(), ''],
    ['choosing another peer leaves the alert', (chat, shell) => choose(chat, shell, 'me'), '「photos」は送信できません'],
  ])('after a refused offer, %s', async (_, action, alert) => {
    const shell = new FakeShell();
    const drop = dropper(shell);
    const chat = await satoChat(shell);
    drop(['/home/u/a.txt', '/home/u/photos']);
    void chat.attachments.offer();
    await shell.fail('offer_files', '「photos」は送信できません');
    expect(chat.error).toBe('「photos」は送信できません');

    await action(chat, shell);
    expect(chat.attachments.paths).toEqual([]);
    expect(chat.error).toBe(alert);
  });

  it('offers the full paths in order, duplicates included, and a success also empties what arrived meanwhile', async () => {
    const shell = new FakeShell();
    const drop = dropper(shell);
    const chat = await satoChat(shell);
    drop(['/home/u/a.txt']);
    drop(['/home/u/a.txt', '/srv/共有/b.txt']);
    expect(chat.attachments.paths).toEqual(['/home/u/a.txt', '/home/u/a.txt', '/srv/共有/b.txt']);

    void chat.attachments.offer();
    expect(shell.commands('offer_files').map((c) => c.args)).toEqual([
      { peerId: 'sato', paths: ['/home/u/a.txt', '/home/u/a.txt', '/srv/共有/b.txt'] },
    ]);
    expect(chat.busy).toBe(true);
    drop(['/home/u/late.txt']);
    expect(chat.attachments.paths).toEqual(['/home/u/a.txt', '/home/u/a.txt', '/srv/共有/b.txt', '/home/u/late.txt']);
    await shell.answer('offer_files');
    expect(chat.attachments.paths).toEqual([]);
  });
});

describe('attaching with the picker', () => {
  it.each<[string, Picked, string[]]>([
    ['one path', '/home/u/report.pdf', ['/home/u/dropped.txt', '/home/u/report.pdf']],
    ['several paths', ['/home/u/a.txt', 'D:\\data\\b.txt'], ['/home/u/dropped.txt', '/home/u/a.txt', 'D:\\data\\b.txt']],
    ['a cancel', null, ['/home/u/dropped.txt']],
  ])('appends %s after what is there, holding busy while the picker is open', async (_, picked, paths) => {
    const shell = new FakeShell();
    const drop = dropper(shell);
    const files = picker(shell);
    const chat = await satoChat(shell);
    drop(['/home/u/dropped.txt']);

    void chat.attachments.pick();
    expect(files.spy.mock.calls).toEqual([[{ multiple: true, directory: false }]]);
    expect(chat.busy).toBe(true);
    void chat.refreshPeers();
    expect(shell.commands('refresh_peers')).toEqual([]);

    const refreshes = shell.commands('snapshot').length;
    await files.answer(picked);
    expect(chat.attachments.paths).toEqual(paths);
    // The wrapper's refresh follows also a cancel.
    expect(shell.commands('snapshot').length).toBe(refreshes + 1);
  });

  it('never fills another conversation than the one it was opened for', async () => {
    const shell = new FakeShell();
    const files = picker(shell);
    const chat = await satoChat(shell);
    void chat.attachments.pick();
    await choose(chat, shell, 'me');
    await files.answer('/home/u/a.txt');
    expect(chat.attachments.paths).toEqual([]);
  });
});

describe('drops', () => {
  // `reveal` brings back a conversation, where a wrongly taken drop would show.
  it.each<[string, (chat: ChatViewModel, shell: FakeShell) => Promise<void>, (chat: ChatViewModel) => void, string[]]>([
    ['another device on the chat page takes it', (chat, shell) => choose(chat, shell, 'sato'), () => {}, ['/home/u/a.txt', '/home/u/写真']],
    ['the own conversation ignores it', async () => {}, () => {}, []],
    [
      'the transfers page ignores it',
      async (chat, shell) => {
        await choose(chat, shell, 'sato');
        chat.toggleTransfers();
      },
      (chat) => chat.toggleTransfers(),
      [],
    ],
  ])('%s', async (_, setup, reveal, paths) => {
    const shell = new FakeShell();
    const drop = dropper(shell);
    const { chat } = await loadedChat(shell);
    await setup(chat, shell);
    drop(['/home/u/a.txt', '/home/u/写真']);
    reveal(chat);
    expect(chat.attachments.paths).toEqual(paths);
  });

  it('ignores a drop on the empty chat page', async () => {
    const shell = new FakeShell();
    const drop = dropper(shell);
    const { chat } = mountChat(shell);
    await shell.answer('snapshot', snapshot());
    drop(['/home/u/a.txt']);
    // The first listed peer is selected by the next refresh, without emptying anything.
    await poll(shell, snapshot({ peers: [sato] }), []);
    expect(chat.selectedPeer!.displayName).toBe('佐藤');
    expect(chat.attachments.paths).toEqual([]);
  });

  it('takes drops while busy, over the add-peer modal and under the speed dialog; only "drop" counts', async () => {
    const shell = new FakeShell();
    const drop = dropper(shell);
    const chat = await satoChat(shell);
    drop(['/a/enter.txt'], 'enter');
    drop(['/a/over.txt'], 'over');
    drop(['/a/leave.txt'], 'leave');
    expect(chat.attachments.paths).toEqual([]);

    void chat.refreshPeers();
    expect(chat.busy).toBe(true);
    drop(['/a/busy.txt']);
    await shell.answer('refresh_peers');
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', []);

    chat.addPeer.show();
    drop(['/a/modal.txt']);
    chat.addPeer.close();

    chat.speedDialog.show(chat.selectedPeer!);
    expect(chat.speedDialog.open).toBe(true);
    drop(['/a/dialog.txt']);
    expect(chat.attachments.paths).toEqual(['/a/busy.txt', '/a/modal.txt', '/a/dialog.txt']);
  });
});

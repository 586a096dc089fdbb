import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Message } from '../lib/conversation';
import type { Peer, Snapshot } from '../lib/snapshot';
import type { SpeedView } from '../lib/speed';
import { button, FakeShell, press, settle, snapshot, type } from '../testing/fake-shell';
import SpeedDialogStub, { openings } from '../testing/SpeedDialogStub.svelte';
import ChatView from './ChatView.svelte';

const NOW = 1_700_000_000;

function peer(deviceId: string, displayName: string, more: Partial<Peer> = {}): Peer {
  return {
    deviceId,
    displayName,
    presence: 'online',
    host: '10.0.0.2',
    port: 24250,
    trusted: true,
    latencyMs: 12.34,
    lastSeen: NOW - 5,
    unread: 0,
    ...more,
  };
}

const me = peer('me', 'このPC', { host: '192.168.1.5', latencyMs: null, lastSeen: NOW });
const sato = peer('sato', '佐藤', { host: '10.0.0.2', port: 24300 });
const both = () => snapshot({ peers: [me, sato] });

function msg(seq: number, more: Partial<Message> = {}): Message {
  return {
    messageId: `m${seq}`,
    peerId: 'me',
    outgoing: true,
    text: `text ${seq}`,
    timestamp: NOW,
    status: 'delivered',
    seq,
    ...more,
  };
}
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => msg(from + i));

let view: ReturnType<typeof mount> | undefined;
let focused = false;

function open(shell: FakeShell, props: Record<string, unknown> = {}) {
  view = mount(ChatView, { target: document.body, props: { client: shell, ...props } });
  flushSync();
}

/** Mounts in the shell and answers the first refresh: the snapshot and the first peer's conversation. */
async function openLoaded(shell: FakeShell, first: Snapshot = both(), messages: Message[] = [], props = {}) {
  open(shell, props);
  await shell.answer('snapshot', first);
  await shell.answer('list_messages', messages);
}

/** Lets the snapshot timer fire and answers that refresh. */
async function poll(shell: FakeShell, next: Snapshot, messages?: Message[]) {
  vi.advanceTimersByTime(2000);
  await shell.answer('snapshot', next);
  if (messages) await shell.answer('list_messages', messages);
}

const pending = (shell: FakeShell, cmd: string) => shell.commands(cmd).filter((c) => !c.answered).length;
const bubbles = () => [...document.querySelectorAll('.bubble')].map((e) => e.textContent);
const rows = () => [...document.querySelectorAll<HTMLButtonElement>('.peers > .peer')];
const row = (name: string) => rows().find((r) => r.querySelector('strong')!.textContent === name)!;
const field = () => document.querySelector<HTMLTextAreaElement>('textarea[aria-label="メッセージ"]')!;
function labelled<E extends Element = HTMLButtonElement>(label: string): E {
  return document.querySelector<E>(`[aria-label="${label}"]`)!;
}
const alertText = () => document.querySelector('[role="alert"] span')?.textContent ?? null;
const historyBox = () => document.querySelector<HTMLDivElement>('.history')!;

function typeDraft(text: string) {
  field().value = text;
  field().dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

function key(init: KeyboardEventInit): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  field().dispatchEvent(event);
  flushSync();
  return event;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
  focused = false;
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
  openings.length = 0;
});

afterEach(() => {
  if (view) unmount(view);
  view = undefined;
  document.body.innerHTML = '';
  vi.restoreAllMocks();
  vi.useRealTimers();
});

it.each([
  [false, 1],
  [true, 0],
])('the chat view frame in shell=%s shows %i preview notices and sets the title', (inShell, notices) => {
  view = mount(ChatView, { target: document.body, props: { client: new FakeShell(inShell) } });
  flushSync();
  const previews = document.querySelectorAll('.app > main > .preview');
  expect(previews.length).toBe(notices);
  if (notices) {
    expect(previews[0].textContent).toBe(
      'ブラウザー表示モードです。LAN通信は make dev でデスクトップアプリを起動して利用してください。',
    );
    expect(previews[0].querySelector('code')!.textContent).toBe('make dev');
    expect(previews[0].querySelector('button')).toBeNull();
  }
  expect(document.title).toBe('Tovik LAN Messenger');
});

describe('refresh', () => {
  it('skips each poll while its previous call is pending, never queueing it', async () => {
    const shell = new FakeShell();
    open(shell);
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
    open(shell);
    type(labelled<HTMLInputElement>('端末を絞り込み'), '佐藤');
    await shell.answer('snapshot', both());
    expect(shell.commands('list_messages').map((c) => c.args)).toEqual([{ peerId: 'me' }]);
    expect(rows().map((r) => r.querySelector('strong')!.textContent)).toEqual(['佐藤']);

    // Chosen while the refresh waits for the own conversation: that answer is stale.
    row('佐藤').click();
    flushSync();
    await shell.answer('list_messages', [msg(1, { text: '自分宛のメモ' })]);
    expect(bubbles()).toEqual([]);
    expect(document.querySelector('.conversation-title h1')!.textContent).toBe('佐藤');
    expect(row('佐藤').classList.contains('selected')).toBe(true);

    await poll(shell, both(), [msg(2, { peerId: 'sato', outgoing: false, text: 'こんにちは' })]);
    expect(shell.commands('list_messages').at(-1)!.args).toEqual({ peerId: 'sato' });
    expect(bubbles()).toEqual(['こんにちは']);
  });

  it('keeps loaded older history under newer pages until the history is deleted elsewhere', async () => {
    const shell = new FakeShell();
    await openLoaded(shell, both(), range(51, 100));
    const history = historyBox();
    Object.defineProperty(history, 'scrollHeight', { configurable: true, value: 5000 });
    Object.defineProperty(history, 'clientHeight', { configurable: true, value: 500 });
    history.scrollTop = 40;

    press('以前のメッセージを表示');
    expect(shell.commands('list_messages').at(-1)!.args).toEqual({ peerId: 'me', before: 51 });
    await shell.answer('list_messages', range(1, 50));
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', [...range(52, 100), msg(101)]);
    expect(bubbles().length).toBe(101);
    expect([bubbles()[0], bubbles().at(-1)]).toEqual(['text 1', 'text 101']);
    // Read at the top: neither the older page nor the new message moved the history.
    expect(history.scrollTop).toBe(40);

    press('以前のメッセージを表示');
    expect(shell.commands('list_messages').at(-1)!.args).toEqual({ peerId: 'me', before: 1 });
    await shell.answer('list_messages', []);
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', [...range(52, 100), msg(101)]);
    expect(document.querySelector('.notice span')!.textContent).toBe('これより前の履歴はありません');
    expect(bubbles().length).toBe(101);
    // The notice stays through the next command; only its own button closes it.
    press('以前のメッセージを表示');
    expect(document.querySelector('.notice span')!.textContent).toBe('これより前の履歴はありません');
    await shell.answer('list_messages', []);
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', [...range(52, 100), msg(101)]);

    await poll(shell, both(), []);
    expect(bubbles()).toEqual([]);
    expect(document.querySelector('.conversation-start h2')!.textContent).toBe('このPC との会話');
  });

  it.each([
    [49, false],
    [50, true],
  ])('with %i loaded messages the older-history button shows: %s', async (count, shown) => {
    const shell = new FakeShell();
    await openLoaded(shell, both(), range(1, count));
    expect(document.querySelectorAll('.history > button.load-older').length).toBe(shown ? 1 : 0);
  });

  it.each([
    ['at the bottom, a new message', 0, [msg(4)], true],
    ['99 px up, a new message', 99, [msg(4)], true],
    ['100 px up, a new message', 100, [msg(4)], false],
    ['at the bottom, nothing new', 0, [], false],
  ])('%s: scrolls to the end=%s', async (_, distance, added, scrolled) => {
    const shell = new FakeShell();
    await openLoaded(shell, both(), range(1, 3));
    const history = historyBox();
    Object.defineProperty(history, 'scrollHeight', { configurable: true, value: 1000 });
    Object.defineProperty(history, 'clientHeight', { configurable: true, value: 400 });
    history.scrollTop = 600 - distance;
    await poll(shell, both(), [...range(1, 3), ...added]);
    expect(history.scrollTop).toBe(scrolled ? 1000 : 600 - distance);
  });

  it.each([
    [true, [{ peerId: 'me' }]],
    [false, []],
  ])('with document focus=%s marks the open conversation read: %j', async (hasFocus, marked) => {
    focused = hasFocus;
    const shell = new FakeShell();
    await openLoaded(shell);
    expect(shell.commands('mark_read').map((c) => c.args)).toEqual(marked);
  });

  it('neither fetches nor marks read on the transfers page, and shows the last messages on the way back', async () => {
    focused = true;
    const shell = new FakeShell();
    await openLoaded(shell, both(), [msg(1)]);
    await shell.answer('mark_read');
    const shortcut = labelled('ファイル転送');
    expect([shortcut.title, shortcut.getAttribute('aria-pressed')]).toEqual(['ファイル転送', 'false']);

    shortcut.click();
    flushSync();
    expect(shortcut.classList.contains('chosen')).toBe(true);
    expect([shortcut.title, shortcut.getAttribute('aria-pressed')]).toEqual(['ファイル転送を閉じる', 'true']);
    expect(row('このPC').classList.contains('selected')).toBe(false);
    await poll(shell, both());
    expect(shell.commands('list_messages').length).toBe(1);
    expect(shell.commands('mark_read').length).toBe(1);

    shortcut.click();
    flushSync();
    expect(bubbles()).toEqual(['text 1']);
    expect(row('このPC').classList.contains('selected')).toBe(true);
  });
});

describe('command wrapper', () => {
  it('drops actions while a command runs; choosing a peer and typing still work', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    typeDraft('下書き');
    labelled('再検索').click();
    flushSync();
    expect(labelled<HTMLButtonElement>('再検索').disabled).toBe(true);
    expect(labelled<HTMLButtonElement>('送信').disabled).toBe(true);

    labelled('アプリ設定を開く').click();
    expect(key({ key: 'Enter' }).defaultPrevented).toBe(true);
    const select = labelled<HTMLSelectElement>('自分のステータス');
    expect(select.disabled).toBe(true);
    row('佐藤').click();
    flushSync();
    expect(shell.commands().map((c) => c.cmd)).toEqual([
      'snapshot',
      'list_messages',
      'refresh_peers',
      'snapshot',
    ]);
    expect(alertText()).toBeNull();
    await shell.answer('snapshot', both());
    expect(shell.commands('list_messages').at(-1)!.args).toEqual({ peerId: 'sato' });
  });

  it('keeps a poll error and the last good snapshot until dismissed or the next command', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    vi.advanceTimersByTime(2000);
    await shell.fail('snapshot', 'database is locked');
    expect(alertText()).toBe('database is locked');
    expect(rows().length).toBe(2);

    await poll(shell, both(), []);
    expect(alertText()).toBe('database is locked');
    labelled('エラーを閉じる').click();
    flushSync();
    expect(alertText()).toBeNull();

    vi.advanceTimersByTime(250);
    await shell.fail('speed_snapshot', 'speed failed');
    expect(alertText()).toBe('speed failed');
    labelled('再検索').click();
    flushSync();
    expect(alertText()).toBeNull();
    const refreshes = shell.commands('snapshot').length;
    await shell.fail('refresh_peers', '検索を開始できません');
    expect(alertText()).toBe('検索を開始できません');
    expect(shell.commands('snapshot').length).toBe(refreshes);
  });

  it('runs the wrapper refresh only when no refresh is running', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    vi.advanceTimersByTime(2000);
    labelled('再検索').click();
    flushSync();
    await shell.answer('refresh_peers');
    expect(shell.commands('snapshot').length).toBe(2);
    expect(labelled<HTMLButtonElement>('再検索').disabled).toBe(false);
  });
});

describe('sidebar', () => {
  it('shows presence, latency, unread counts and trust per row, and the unread total in the title', async () => {
    const shell = new FakeShell();
    const peers = [
      me,
      peer('a', '<b>青木</b>', { presence: 'busy', lastSeen: NOW - 89, unread: 2 }),
      peer('b', '馬場', { presence: 'away', lastSeen: NOW - 90, trusted: true }),
      peer('c', '千葉', { presence: 'away', latencyMs: 3.04, trusted: false, unread: 1 }),
      peer('d', '土井', { lastSeen: 0, trusted: false }),
    ];
    await openLoaded(shell, snapshot({ peers }));
    const look = rows().map((r) => {
      const mark = r.querySelector('.presence-mark')!;
      return [
        r.querySelector('.avatar')!.textContent,
        mark.getAttribute('data-presence'),
        mark.getAttribute('aria-label'),
        r.querySelector('.peer-latency')!.textContent,
        r.querySelector('.count')?.textContent ?? (r.querySelector('svg.muted') ? 'shield' : ''),
        r.querySelector('.self-tag')?.textContent ?? '',
      ];
    });
    expect(look).toEqual([
      ['こ', 'online', 'オンライン', '—', 'shield', '自分'],
      ['<', 'busy', '取り込み中', '12.3 ms', '2', ''],
      ['馬', 'offline', '接続未確認', '—', 'shield', ''],
      ['千', 'away', '離席中', '3.0 ms', '1', ''],
      ['土', 'offline', '接続未確認', '—', '', ''],
    ]);
    expect(rows()[1].querySelector('strong')!.textContent).toBe('<b>青木</b>');
    expect(rows()[1].querySelector('strong b')).toBeNull();
    expect(document.title).toBe('(3) Tovik LAN Messenger');

    type(labelled<HTMLInputElement>('端末を絞り込み'), '10.0.0.9');
    expect(document.querySelector('.empty-side p')!.textContent).toBe('端末がまだありません');
    expect(document.title).toBe('(3) Tovik LAN Messenger');

    await poll(shell, snapshot({ peers: [me] }), []);
    expect(document.title).toBe('Tovik LAN Messenger');
  });

  it('shows the own status from the snapshot and counts active transfers of every peer', async () => {
    const shell = new FakeShell();
    const transfer = (peerId: string, status: string) =>
      ({ transferId: `${peerId}-${status}`, peerId, outgoing: false, files: [], status, bytes: '0', total: '0', error: null, saved: [] });
    await openLoaded(
      shell,
      snapshot({
        peers: [me, sato],
        settings: { displayName: '開発機', presence: 'busy', address: '', port: 24250, disabledInterfaces: [] },
        interfaces: [
          { name: 'eth0', address: '10.0.0.5', enabled: true, listening: true, error: null },
          { name: 'eth0', address: '10.0.1.5', enabled: true, listening: true, error: null },
        ],
        transfers: ['preparing', 'offered', 'accepted', 'transferring', 'completed', 'failed'].map((s, i) =>
          transfer(i % 2 ? 'sato' : 'other', s),
        ),
      }),
    );
    const self = document.querySelector('.self')!;
    expect(self.querySelector('.dot.presence-mark')!.getAttribute('data-presence')).toBe('busy');
    expect(self.querySelector('.self-name')!.textContent).toBe('開発機');
    expect(labelled<HTMLSelectElement>('自分のステータス').value).toBe('busy');
    expect(self.querySelector('small')!.textContent).toBe('1 インターフェースで受信中');
    expect(self.querySelector('.transfer-shortcut .transfer-count')!.textContent).toBe('4');
  });

  it('sends the picked presence and then shows the stored one', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    const select = labelled<HTMLSelectElement>('自分のステータス');
    type(select, 'away');
    expect(shell.commands('set_presence').map((c) => c.args)).toEqual([{ presence: 'away' }]);
    await shell.fail('set_presence', '保存できません');
    expect(select.value).toBe('online');
    expect(alertText()).toBe('保存できません');
  });

  it('in a plain browser calls nothing, disables the command controls and opens the settings as a browser window', async () => {
    const shell = new FakeShell(false);
    const opened = vi.spyOn(window, 'open').mockImplementation(() => null);
    open(shell);
    vi.advanceTimersByTime(6000);
    await settle();
    expect(shell.calls).toEqual([]);
    expect(labelled<HTMLButtonElement>('再検索').disabled).toBe(true);
    expect(labelled<HTMLButtonElement>('IPで端末を追加').disabled).toBe(true);
    expect(labelled<HTMLSelectElement>('自分のステータス').disabled).toBe(true);
    expect(labelled<HTMLSelectElement>('自分のステータス').value).toBe('online');
    expect(document.querySelector('.self-name')!.textContent).toBe('このPC');
    expect(document.querySelector('.self small')!.textContent).toBe('受信停止中');
    expect(document.querySelector('main .topbar h1')!.textContent).toBe('チャット');
    expect(document.querySelector('main .topbar .badge')!.textContent).toBe('受信停止中');
    expect(field().disabled).toBe(true);
    expect(field().placeholder).toBe('左の一覧から送信相手を選んでください');

    labelled('アプリ設定を開く').click();
    labelled('自分の名前を変更').click();
    expect(opened.mock.calls).toEqual([
      ['?view=settings', 'tovik-settings', 'width=680,height=760'],
      ['?view=settings', 'tovik-settings', 'width=680,height=760'],
    ]);
    expect(shell.calls).toEqual([]);
  });
});

describe('conversation', () => {
  it('shows each outgoing status, with "再送" only where a retry is possible, and drops a second retry', async () => {
    const shell = new FakeShell();
    const statuses = ['pending', 'sending', 'delivered', 'unconfirmed', 'failed', 'queued'];
    const messages = [
      ...statuses.map((status, i) => msg(i + 1, { status })),
      msg(7, { outgoing: false, text: '<img src=x>\n二行目', status: 'delivered' }),
    ];
    await openLoaded(shell, both(), messages);
    const metas = [...document.querySelectorAll('.message-row')].map((r) => [
      r.classList.contains('outgoing'),
      r.querySelector('.message-meta span')?.textContent ?? null,
      r.querySelector('.message-meta .warning') !== null,
      r.querySelector('.message-meta button')?.textContent ?? null,
    ]);
    expect(metas).toEqual([
      [true, '送信待ち', false, null],
      [true, '送信中', false, null],
      [true, '送信済み', false, null],
      [true, '結果未確認', true, '再送'],
      [true, '失敗', false, '再送'],
      [true, 'queued', false, null],
      [false, null, false, null],
    ]);
    expect(bubbles().at(-1)).toBe('<img src=x>\n二行目');
    expect(document.querySelector('.bubble img')).toBeNull();

    const retries = [...document.querySelectorAll<HTMLButtonElement>('.message-meta button')];
    retries[0].click();
    retries[0].click();
    retries[1].click();
    expect(shell.commands('retry_message').map((c) => c.args)).toEqual([{ peerId: 'me', messageId: 'm4' }]);
  });

  it('keeps a draft per peer and sends it untrimmed; a blank draft is not sent', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    expect(field().placeholder).toBe('自分宛のメッセージを入力…');
    typeDraft(' \n\u3000');
    expect(labelled<HTMLButtonElement>('送信').disabled).toBe(true);
    expect(key({ key: 'Enter' }).defaultPrevented).toBe(true);
    expect(shell.commands('send_message')).toEqual([]);

    typeDraft('  メモ  \n');
    row('佐藤').click();
    flushSync();
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', []);
    expect(field().value).toBe('');
    expect(field().placeholder).toBe('メッセージを入力…');
    typeDraft('佐藤さんへ');
    row('このPC').click();
    flushSync();
    expect(field().value).toBe('  メモ  \n');

    labelled('送信').click();
    flushSync();
    expect(shell.commands('send_message').map((c) => c.args)).toEqual([{ peerId: 'me', text: '  メモ  \n' }]);
    await shell.fail('send_message', '本文は空白以外の文字を含む64KiB以内で入力してください');
    expect(field().value).toBe('  メモ  \n');

    key({ key: 'Enter' });
    await shell.answer('send_message', 'id');
    expect(field().value).toBe('');
    expect(shell.commands('send_message').length).toBe(2);
  });

  it.each([
    ['Shift with Enter', { key: 'Enter', shiftKey: true }, false],
    ['Enter inside a composition', { key: 'Enter', isComposing: true }, false],
    ['Enter with the input-method key code', { key: 'Enter', keyCode: 229 }, false],
    ['a plain Enter', { key: 'Enter', keyCode: 13 }, true],
  ])('%s sends=%s', async (_, init, sends) => {
    const shell = new FakeShell();
    await openLoaded(shell);
    typeDraft('こんにちは');
    const event = key(init);
    expect(event.defaultPrevented).toBe(sends);
    expect(shell.commands('send_message').length).toBe(sends ? 1 : 0);
  });

  it('never sends with the Enter that WebKit delivers after the end of a conversion', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    typeDraft('変換');
    field().dispatchEvent(new CompositionEvent('compositionstart', { bubbles: true }));
    field().dispatchEvent(new CompositionEvent('compositionend', { bubbles: true, data: '変換' }));
    key({ key: 'Enter', isComposing: false, keyCode: 13 });
    expect(shell.commands('send_message')).toEqual([]);

    vi.advanceTimersByTime(0);
    key({ key: 'Enter', isComposing: false, keyCode: 229 });
    expect(shell.commands('send_message')).toEqual([]);

    key({ key: 'Enter', keyCode: 13 });
    expect(shell.commands('send_message').map((c) => c.args)).toEqual([{ peerId: 'me', text: '変換' }]);
  });

  it('shows the presence, the address and the badge of another peer', async () => {
    const shell = new FakeShell();
    await openLoaded(shell, snapshot({ peers: [me, { ...sato, presence: 'away', trusted: false }] }));
    expect(document.querySelector('.conversation-title .self-tag')!.textContent).toBe('自分');
    expect(document.querySelector('.conversation-actions')!.textContent!.trim()).toBe('このPC');
    expect(document.querySelector('.security-caption')).toBeNull();

    row('佐藤').click();
    flushSync();
    await shell.answer('snapshot', snapshot({ peers: [me, { ...sato, presence: 'away', trusted: false }] }));
    await shell.answer('list_messages', []);
    const title = document.querySelector('.conversation-title')!;
    expect(title.querySelector('p')!.textContent!.trim()).toBe('離席中/10.0.0.2:24300');
    expect(title.querySelector('p .presence-mark')!.getAttribute('data-presence')).toBe('away');
    expect(document.querySelector('.conversation-actions .badge')!.textContent).toBe('接続準備中');
    expect(button('速度チェック').disabled).toBe(false);
    expect(document.querySelector('.security-caption')!.textContent).toBe('TLSで暗号化して通信します');
  });
});

describe('add-peer modal', () => {
  const hostField = () => document.querySelector<HTMLInputElement>('.modal input[type="text"]')!;
  const portField = () => document.querySelector<HTMLInputElement>('.modal input[type="number"]')!;
  const modal = () => document.querySelector('[role="dialog"]');

  it.each([
    ['before the first snapshot', null, '24250'],
    ['with a stored port', 24300, '24300'],
  ])('opens %s with the port %s', async (_, port, shown) => {
    const shell = new FakeShell();
    open(shell);
    if (port !== null) await shell.answer('snapshot', snapshot({ settings: { ...snapshot().settings, port } }));
    labelled('IPで端末を追加').click();
    flushSync();
    expect(portField().value).toBe(shown);
  });

  it('sends the host as typed and an empty port as null, stays open on failure and resets at each opening', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    labelled('IPで端末を追加').click();
    flushSync();
    const dialog = modal()!;
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)!.textContent).toBe('IPで端末を追加');
    expect(dialog.contains(document.activeElement)).toBe(false);
    expect(button('接続する').disabled).toBe(true);
    type(hostField(), ' \u3000');
    expect(button('接続する').disabled).toBe(true);

    type(hostField(), ' 192.168.1.10 ');
    type(portField(), '');
    press('接続する');
    expect(shell.commands('add_peer').map((c) => c.args)).toEqual([{ host: ' 192.168.1.10 ', port: null }]);
    await shell.fail('add_peer', 'IPv4アドレスを指定してください');
    expect(alertText()).toBe('IPv4アドレスを指定してください');
    expect(hostField().value).toBe(' 192.168.1.10 ');

    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    document.querySelector<HTMLElement>('.modal-backdrop')!.click();
    flushSync();
    expect(modal()).not.toBeNull();

    labelled('閉じる').click();
    flushSync();
    expect(modal()).toBeNull();
    labelled('IPで端末を追加').click();
    flushSync();
    expect([hostField().value, portField().value]).toEqual(['', '24250']);
  });

  it('opens the added peer conversation even when the search hides its row', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    type(labelled<HTMLInputElement>('端末を絞り込み'), 'zzz');
    labelled('IPで端末を追加').click();
    flushSync();
    type(hostField(), '10.0.0.2');
    type(portField(), '24300');
    press('接続する');
    expect(shell.commands('add_peer').at(-1)!.args).toEqual({ host: '10.0.0.2', port: 24300 });
    await shell.answer('add_peer', sato);
    expect(modal()).toBeNull();
    await shell.answer('snapshot', both());
    expect(shell.commands('list_messages').at(-1)!.args).toEqual({ peerId: 'sato' });
    expect(document.querySelector('.conversation-title h1')!.textContent).toBe('佐藤');
    expect(rows()).toEqual([]);
  });
});

describe('speed-check dialog', () => {
  function check(checkId: string, peerId: string, more: Partial<SpeedView> = {}): SpeedView {
    return {
      checkId,
      peerId,
      outgoing: false,
      status: 'offered',
      phase: 'waiting',
      upload: null,
      download: null,
      latencyMs: null,
      localAddress: '',
      remoteAddress: '',
      timestamp: NOW,
      error: null,
      ...more,
    };
  }

  async function speed(shell: FakeShell, result: SpeedView | null) {
    if (pending(shell, 'speed_snapshot') === 0) vi.advanceTimersByTime(250);
    await shell.answer('speed_snapshot', result);
  }

  const shown = () => document.querySelector('.speed-dialog-stub');

  it('opens by itself once per incoming check id, once its peer is listed, whatever the search', async () => {
    const shell = new FakeShell();
    await openLoaded(shell, snapshot({ peers: [me] }), [], { speedDialog: SpeedDialogStub });
    await speed(shell, check('c1', 'sato'));
    expect(openings.length).toBe(0);

    type(labelled<HTMLInputElement>('端末を絞り込み'), 'zzz');
    await poll(shell, both(), []);
    await speed(shell, check('c1', 'sato'));
    expect(openings.length).toBe(1);
    expect([shown()!.getAttribute('data-peer'), shown()!.getAttribute('data-session')]).toEqual(['sato', 'c1']);

    openings[0].onclose();
    flushSync();
    expect(shown()).toBeNull();
    await speed(shell, check('c1', 'sato'));
    await speed(shell, check('c1', 'sato', { status: 'running' }));
    await speed(shell, check('c9', 'sato', { outgoing: true }));
    expect(openings.length).toBe(1);

    await speed(shell, check('c2', 'sato'));
    expect(openings.length).toBe(2);
    expect(shown()).not.toBeNull();
    // A new request over an open dialog opens a fresh one.
    await speed(shell, check('c3', 'sato'));
    expect(openings.length).toBe(3);
    expect(document.querySelectorAll('.speed-dialog-stub').length).toBe(1);
  });

  it('opens anew from the header button and shows a failed command in the dialog and the alert', async () => {
    const shell = new FakeShell();
    await openLoaded(shell, both(), [], { speedDialog: SpeedDialogStub });
    row('佐藤').click();
    flushSync();
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', []);
    await speed(shell, check('c1', 'other', { outgoing: true, status: 'running' }));

    press('速度チェック');
    expect(openings.length).toBe(1);
    const dialog = openings[0];
    expect([dialog.peer.deviceId, dialog.session, dialog.occupied, dialog.busy]).toEqual(['sato', null, true, false]);

    dialog.oncommand('start_speed_check', { peerId: 'sato' });
    flushSync();
    expect(shell.commands('start_speed_check').map((c) => c.args)).toEqual([{ peerId: 'sato' }]);
    expect(dialog.busy).toBe(true);
    await shell.fail('start_speed_check', 'ファイル転送が終了してから測定してください');
    expect(dialog.commandError).toBe('ファイル転送が終了してから測定してください');
    expect(alertText()).toBe('ファイル転送が終了してから測定してください');

    dialog.oncommand('decide_speed_check', { checkId: 'c1', decision: 'canceled' });
    flushSync();
    expect(dialog.commandError).toBe('');
    await shell.answer('decide_speed_check');
    await shell.answer('speed_snapshot', check('c1', 'sato', { outgoing: true, status: 'canceled' }));
    expect(dialog.session?.status).toBe('canceled');
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', []);
    expect(dialog.commandError).toBe('');

    dialog.onclose();
    flushSync();
    press('速度チェック');
    expect(openings.length).toBe(2);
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
    open(shell);
    await settle();
    expect(drops.subscriptions).toEqual([]);
    await shell.answer('snapshot', both());
    expect(drops.subscriptions).toEqual([]);
    await shell.answer('list_messages', []);
    expect(drops.subscriptions.map((s) => s.event)).toEqual(['drag-drop']);
    drops.subscriptions[0].complete();
    await settle();

    unmount(view!);
    view = undefined;
    await settle();
    expect(drops.ended()).toBe(1);
  });

  it('ends a subscription that completes after unmount at once', async () => {
    const shell = new FakeShell();
    const drops = listening(shell);
    await openLoaded(shell);
    unmount(view!);
    view = undefined;
    expect(drops.ended()).toBe(0);
    drops.subscriptions[0].complete();
    await settle();
    expect(drops.ended()).toBe(1);
  });

  it('does not subscribe in a plain browser', async () => {
    const shell = new FakeShell(false);
    const drops = listening(shell);
    open(shell);
    await settle();
    expect(drops.subscriptions).toEqual([]);
  });
});

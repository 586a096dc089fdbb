import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DragDropPayload } from '../lib/chat';
import type { ShellClient } from '../lib/client';
import type { Message } from '../lib/conversation';
import type { Peer, Snapshot, Transfer } from '../lib/snapshot';
import type { SpeedView } from '../lib/speed';
import { button, FakeShell, press, settle, type } from '../testing/fake-shell';
import {
  file,
  message as msg,
  messages as range,
  NOW,
  peer as record,
  snapshot,
  speedView,
  transfer as transferRecord,
} from '../testing/records';
import SpeedDialogStub, { openings } from '../testing/SpeedDialogStub.svelte';
import ChatView from './ChatView.svelte';

function peer(deviceId: string, displayName: string, more: Partial<Peer> = {}): Peer {
  return record({ deviceId, displayName, ...more });
}

const me = peer('me', 'このPC', { host: '192.168.1.5', latencyMs: null, lastSeen: NOW });
const sato = peer('sato', '佐藤', { host: '10.0.0.2', port: 24300 });
const both = () => snapshot({ peers: [me, sato] });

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

describe('redrawing after a poll', () => {
  const store = () =>
    snapshot({
      peers: [me, sato, peer('kato', '加藤', { unread: 1, lastSeen: NOW })],
      transfers: [
        transferRecord({ transferId: 't1', peerId: 'sato', files: [file('t1.txt')] }),
        transferRecord({ transferId: 't2', peerId: 'sato', files: [file('t2.txt')], status: 'transferring', bytes: '2' }),
      ],
    });

  type Watch = { observer: MutationObserver; changes: MutationRecord[] };

  /** Opens the conversation with 佐藤, whose transfers stand in the tray, and watches the view's DOM from then on. */
  async function watched(shell: FakeShell): Promise<Watch> {
    await openLoaded(shell, store(), [msg(1)]);
    row('佐藤').click();
    flushSync();
    await shell.answer('snapshot', store());
    await shell.answer('list_messages', [msg(1, { peerId: 'sato' })]);
    const changes: MutationRecord[] = [];
    const observer = new MutationObserver((records) => changes.push(...records));
    observer.observe(document.querySelector('.app')!, { subtree: true, childList: true, attributes: true, characterData: true });
    return { observer, changes };
  }

  /** What the recorded changes touched, each named by the nearest row or card around it. */
  function touched({ observer, changes }: Watch): string[] {
    const names = [...changes, ...observer.takeRecords()].map((record) => {
      const node = record.target instanceof Element ? record.target : record.target.parentElement!;
      const holder = node.closest('.peer, .transfer-card, .message-row');
      return holder ? `${holder.className.split(' ')[0]} ${holder.querySelector('strong, .bubble')!.textContent}` : 'elsewhere';
    });
    return [...new Set(names)].sort();
  }

  it('changes nothing in the DOM when the poll brings the same records anew', async () => {
    const shell = new FakeShell();
    const observer = await watched(shell);
    const nodes = [...rows(), ...document.querySelectorAll('.transfer-card')];
    await poll(shell, structuredClone(store()), [msg(1, { peerId: 'sato' })]);
    expect(touched(observer)).toEqual([]);
    expect([...rows(), ...document.querySelectorAll('.transfer-card')]).toEqual(nodes);
  });

  it.each<[string, (next: Snapshot) => void, string[]]>([
    ['an unread count', (next) => (next.peers[2].unread = 3), ['peer 加藤']],
    ['a transfer’s bytes', (next) => (next.transfers[1].bytes = '7'), ['transfer-card t2.txt']],
    // 佐藤 was seen at NOW - 5; "elsewhere" is the presence in the header of the open conversation.
    [
      'the clock, past the online window of one peer',
      (next) => {
        next.now = NOW + 85;
        next.peers[0].lastSeen = NOW + 85;
      },
      ['elsewhere', 'peer 佐藤'],
    ],
  ])('redraws only the row of a changed record: %s', async (_, change, redrawn) => {
    const shell = new FakeShell();
    const observer = await watched(shell);
    const next = store();
    change(next);
    await poll(shell, next, [msg(1, { peerId: 'sato' })]);
    expect(touched(observer)).toEqual(redrawn);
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
    return speedView({ checkId, peerId, ...more });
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

describe('file transfers', () => {
  type Picked = string | string[] | null;

  /** Holds every native picker open until the test answers it. */
  function picker(shell: FakeShell) {
    const waiting: ((value: Picked) => void)[] = [];
    const spy = vi
      .spyOn(shell as ShellClient, 'openDialog')
      .mockImplementation(() => new Promise<Picked>((resolve) => waiting.push(resolve)));
    return {
      spy,
      open: () => waiting.length,
      async answer(value: Picked) {
        waiting.shift()!(value);
        await settle();
      },
    };
  }

  /** Captures the view's drop handler; the returned function plays one notification. */
  function dropper(shell: FakeShell) {
    let handler: ((payload: DragDropPayload) => void) | undefined;
    vi.spyOn(shell, 'listen').mockImplementation(async (...args: unknown[]) => {
      handler = args[1] as (payload: DragDropPayload) => void;
      return async () => {};
    });
    return (paths: string[], kind: DragDropPayload['type'] = 'drop') => {
      if (!handler) throw new Error('the view has not subscribed to drops');
      handler({ type: kind, paths });
      flushSync();
    };
  }

  function transfer(transferId: string, peerId: string, more: Partial<Transfer> = {}): Transfer {
    return transferRecord({ transferId, peerId, files: [file(`${transferId}.txt`)], ...more });
  }

  const running = speedView({ peerId: 'other', outgoing: true, status: 'running', phase: 'upload' });

  /** Opens the conversation with 佐藤 on the chat page, answering its refresh. */
  async function satoChat(shell: FakeShell, first: Snapshot = both(), props = {}) {
    await openLoaded(shell, first, [], props);
    row('佐藤').click();
    flushSync();
    await shell.answer('snapshot', first);
    await shell.answer('list_messages', []);
  }

  async function choose(shell: FakeShell, name: string, next: Snapshot = both()) {
    row(name).click();
    flushSync();
    await shell.answer('snapshot', next);
    await shell.answer('list_messages', []);
  }

  /** The attachments box as shown: its count line and its names; null when it is absent. */
  function attachmentsBox() {
    const box = document.querySelector('.composer-area > .attachments');
    if (!box) return null;
    return {
      count: box.querySelector(':scope > div > span')!.textContent,
      names: [...box.querySelectorAll('small')].map((e) => e.textContent),
      first: box === box.parentElement!.firstElementChild,
    };
  }
  const attachmentNames = () => attachmentsBox()?.names ?? [];
  const tray = () => document.querySelector('main > section.transfer-tray');
  const cardIds = () => [...document.querySelectorAll('.transfer-tray .transfer-card strong')].map((e) => e.textContent);
  function cardButton(transferId: string, label: string): HTMLButtonElement {
    const card = [...document.querySelectorAll('.transfer-card')].find(
      (c) => c.querySelector('strong')!.textContent === `${transferId}.txt`,
    )!;
    return [...card.querySelectorAll('button')].find((b) => b.textContent === label)!;
  }

  async function openAddPeer() {
    labelled('IPで端末を追加').click();
    flushSync();
    type(document.querySelector<HTMLInputElement>('.modal input[type="text"]')!, '10.0.0.2');
    press('接続する');
  }

  describe('attachments', () => {
    // Each action ends in a conversation on the chat page, where a waiting list would show.
    it.each<[string, (shell: FakeShell) => Promise<void>, string[]]>([
      ['choosing another peer empties them', (shell) => choose(shell, 'このPC'), []],
      ['choosing the open peer again empties them', (shell) => choose(shell, '佐藤'), []],
      [
        'adding a peer empties them, also when it is the open one',
        async (shell) => {
          await openAddPeer();
          await shell.answer('add_peer', sato);
          await shell.answer('snapshot', both());
          await shell.answer('list_messages', []);
        },
        [],
      ],
      [
        'a failed add keeps them',
        async (shell) => {
          await openAddPeer();
          await shell.fail('add_peer', '接続できませんでした');
          labelled('閉じる').click();
          flushSync();
        },
        ['x.txt', 'y.txt'],
      ],
      [
        'the transfers page and back keeps them',
        async (shell) => {
          labelled('ファイル転送').click();
          flushSync();
          expect(attachmentsBox()).toBeNull();
          await poll(shell, both());
          labelled('ファイル転送').click();
          flushSync();
        },
        ['x.txt', 'y.txt'],
      ],
      ['a refresh keeps them', (shell) => poll(shell, both(), []), ['x.txt', 'y.txt']],
      [
        '"取り消す" empties them without a command',
        async (shell) => {
          const calls = shell.calls.length;
          press('取り消す');
          expect(shell.calls.length).toBe(calls);
        },
        [],
      ],
      [
        'a successful offer empties them',
        async (shell) => {
          press('ファイルを送信');
          await shell.answer('offer_files');
          await shell.answer('snapshot', both());
          await shell.answer('list_messages', []);
        },
        [],
      ],
      [
        'a failed offer keeps them',
        async (shell) => {
          press('ファイルを送信');
          await shell.fail('offer_files', 'ファイルが見つかりません');
          expect(alertText()).toBe('ファイルが見つかりません');
        },
        ['x.txt', 'y.txt'],
      ],
    ])('%s', async (_, action, left) => {
      const shell = new FakeShell();
      const drop = dropper(shell);
      await satoChat(shell);
      drop(['/home/u/x.txt', 'C:\\Users\\u\\y.txt']);
      expect(attachmentsBox()).toEqual({ count: '2件のファイル', names: ['x.txt', 'y.txt'], first: true });

      await action(shell);
      expect(attachmentNames()).toEqual(left);
    });

    it('offers the full paths in order, duplicates included, and a success also empties what arrived meanwhile', async () => {
      const shell = new FakeShell();
      const drop = dropper(shell);
      await satoChat(shell);
      drop(['/home/u/a.txt']);
      drop(['/home/u/a.txt', '/srv/共有/b.txt']);
      expect(attachmentNames()).toEqual(['a.txt', 'a.txt', 'b.txt']);

      press('ファイルを送信');
      expect(shell.commands('offer_files').map((c) => c.args)).toEqual([
        { peerId: 'sato', paths: ['/home/u/a.txt', '/home/u/a.txt', '/srv/共有/b.txt'] },
      ]);
      expect(button('ファイルを送信').disabled).toBe(true);
      drop(['/home/u/late.txt']);
      expect(attachmentNames()).toEqual(['a.txt', 'a.txt', 'b.txt', 'late.txt']);
      await shell.answer('offer_files');
      expect(attachmentsBox()).toBeNull();
    });

    it('blocks sending and receiving, but not rejecting, while a speed check with any peer is active', async () => {
      const shell = new FakeShell();
      const drop = dropper(shell);
      await satoChat(shell, snapshot({ peers: [me, sato], transfers: [transfer('t1', 'sato')] }));
      drop(['/home/u/a.txt']);
      vi.advanceTimersByTime(250);
      await shell.answer('speed_snapshot', running);

      const send = button('ファイルを送信');
      expect([send.disabled, send.title]).toEqual([true, '速度チェックが終了してから送信できます']);
      const accept = cardButton('t1', '受信');
      expect([accept.disabled, accept.title]).toEqual([true, '速度チェックが終了してから受信できます']);
      cardButton('t1', '拒否').click();
      expect(shell.commands('reject_transfer').map((c) => c.args)).toEqual([{ transferId: 't1' }]);

      await shell.answer('reject_transfer');
      await shell.answer('snapshot', both());
      await shell.answer('list_messages', []);
      vi.advanceTimersByTime(250);
      await shell.answer('speed_snapshot', { ...running, status: 'completed' });
      expect(button('ファイルを送信').disabled).toBe(false);
    });
  });

  describe('attaching with the picker', () => {
    it.each<[string, Picked, string[]]>([
      ['one path', '/home/u/report.pdf', ['dropped.txt', 'report.pdf']],
      ['several paths', ['/home/u/a.txt', 'D:\\data\\b.txt'], ['dropped.txt', 'a.txt', 'b.txt']],
      ['a cancel', null, ['dropped.txt']],
    ])('appends %s after what is there, holding busy while the picker is open', async (_, picked, names) => {
      const shell = new FakeShell();
      const drop = dropper(shell);
      const files = picker(shell);
      await satoChat(shell);
      drop(['/home/u/dropped.txt']);

      press('ファイルを添付');
      expect(files.spy.mock.calls).toEqual([[{ multiple: true, directory: false }]]);
      expect(button('ファイルを添付').disabled).toBe(true);
      labelled('再検索').click();
      expect(shell.commands('refresh_peers')).toEqual([]);

      const refreshes = shell.commands('snapshot').length;
      await files.answer(picked);
      expect(attachmentNames()).toEqual(names);
      // The wrapper's refresh follows also a cancel.
      expect(shell.commands('snapshot').length).toBe(refreshes + 1);
    });

    it('is off in the own conversation and never fills another conversation than the one it was opened for', async () => {
      const shell = new FakeShell();
      const files = picker(shell);
      await openLoaded(shell);
      const attach = document.querySelector<HTMLButtonElement>('.composer-footer .attach')!;
      expect([attach.disabled, attach.title]).toEqual([true, 'ファイル添付は別の端末との会話で利用できます']);

      await choose(shell, '佐藤');
      expect(button('ファイルを添付').title).toBe('ファイルを添付');
      press('ファイルを添付');
      await choose(shell, 'このPC');
      await files.answer('/home/u/a.txt');
      expect(attachmentsBox()).toBeNull();
    });
  });

  describe('drops', () => {
    // `reveal` brings back a conversation, where a wrongly taken drop would show.
    it.each<[string, (shell: FakeShell) => Promise<void>, (shell: FakeShell) => Promise<void>, string[]]>([
      ['another device on the chat page takes it', (shell) => choose(shell, '佐藤'), async () => {}, ['a.txt', '写真']],
      ['the own conversation ignores it', async () => {}, async () => {}, []],
      [
        'the transfers page ignores it',
        async (shell) => {
          await choose(shell, '佐藤');
          labelled('ファイル転送').click();
          flushSync();
        },
        async () => {
          labelled('ファイル転送').click();
          flushSync();
        },
        [],
      ],
    ])('%s', async (_, setup, reveal, names) => {
      const shell = new FakeShell();
      const drop = dropper(shell);
      await openLoaded(shell);
      await setup(shell);
      drop(['/home/u/a.txt', '/home/u/写真']);
      await reveal(shell);
      expect(attachmentNames()).toEqual(names);
    });

    it('ignores a drop on the empty chat page', async () => {
      const shell = new FakeShell();
      const drop = dropper(shell);
      open(shell);
      await shell.answer('snapshot', snapshot());
      drop(['/home/u/a.txt']);
      // The first listed peer is selected by the next refresh, without emptying anything.
      await poll(shell, snapshot({ peers: [sato] }), []);
      expect(document.querySelector('.conversation-title h1')!.textContent).toBe('佐藤');
      expect(attachmentsBox()).toBeNull();
    });

    it('takes drops while busy, over the add-peer modal and under the speed dialog; only "drop" counts', async () => {
      const shell = new FakeShell();
      const drop = dropper(shell);
      await satoChat(shell, both(), { speedDialog: SpeedDialogStub });
      drop(['/a/enter.txt'], 'enter');
      drop(['/a/over.txt'], 'over');
      drop(['/a/leave.txt'], 'leave');
      expect(attachmentsBox()).toBeNull();

      labelled('再検索').click();
      flushSync();
      drop(['/a/busy.txt']);
      await shell.answer('refresh_peers');
      await shell.answer('snapshot', both());
      await shell.answer('list_messages', []);

      labelled('IPで端末を追加').click();
      flushSync();
      drop(['/a/modal.txt']);
      labelled('閉じる').click();
      flushSync();

      press('速度チェック');
      expect(document.querySelector('.speed-dialog-stub')).not.toBeNull();
      drop(['/a/dialog.txt']);
      expect(attachmentNames()).toEqual(['busy.txt', 'modal.txt', 'dialog.txt']);
    });
  });

  describe('cards', () => {
    const transfers = [
      transfer('t1', 'sato'),
      transfer('t2', 'sato', { outgoing: true }),
      transfer('t3', 'sato', { status: 'completed' }),
    ];

    it.each([
      ['拒否', 't1', 'reject_transfer'],
      ['中止', 't2', 'cancel_transfer'],
      ['削除', 't3', 'remove_transfer'],
    ])('"%s" on %s calls %s through the wrapper', async (label, transferId, cmd) => {
      const shell = new FakeShell();
      await satoChat(shell, snapshot({ peers: [me, sato], transfers }));
      cardButton(transferId, label).click();
      flushSync();
      expect(shell.commands(cmd).map((c) => c.args)).toEqual([{ transferId }]);
      expect(cardButton('t3', '削除').disabled).toBe(true);
      await shell.fail(cmd, 'この転送は操作できません');
      expect(alertText()).toBe('この転送は操作できません');
    });

    it('"受信" asks for a folder first: a cancel calls nothing, a picked folder is accepted into', async () => {
      const shell = new FakeShell();
      const folders = picker(shell);
      const first = snapshot({ peers: [me, sato], transfers });
      await satoChat(shell, first);

      cardButton('t1', '受信').click();
      flushSync();
      expect(folders.spy.mock.calls).toEqual([[{ multiple: false, directory: true }]]);
      expect(cardButton('t1', '拒否').disabled).toBe(true);
      const refreshes = shell.commands('snapshot').length;
      await folders.answer(null);
      expect(shell.commands('accept_transfer')).toEqual([]);
      expect(shell.commands('snapshot').length).toBe(refreshes + 1);
      await shell.answer('snapshot', first);
      await shell.answer('list_messages', []);

      cardButton('t1', '受信').click();
      await folders.answer('/home/u/受信');
      expect(shell.commands('accept_transfer').map((c) => c.args)).toEqual([
        { transferId: 't1', directory: '/home/u/受信' },
      ]);
      await shell.fail('accept_transfer', '保存先に書き込めません');
      expect(alertText()).toBe('保存先に書き込めません');
      expect(cardButton('t1', '受信').disabled).toBe(false);
    });
  });

  describe('tray and transfers page', () => {
    const mixed = () =>
      snapshot({
        peers: [me, sato],
        transfers: [transfer('t1', 'kato'), transfer('t2', 'sato'), transfer('t3', 'sato', { status: 'completed' })],
      });

    it('lists a conversation’s own transfers under it, and every transfer, full, on the transfers page', async () => {
      const shell = new FakeShell();
      await openLoaded(shell, mixed());
      expect(tray()).toBeNull();

      await choose(shell, '佐藤', mixed());
      expect(cardIds()).toEqual(['t2.txt', 't3.txt']);
      expect(tray()!.classList.contains('full')).toBe(false);
      expect(tray()!.previousElementSibling!.classList.contains('composer-area')).toBe(true);
      expect(document.querySelector('main')!.lastElementChild).toBe(tray());

      labelled('ファイル転送').click();
      flushSync();
      expect(document.querySelector('main .topbar h1')!.textContent).toBe('ファイル転送');
      expect(document.querySelector('main .topbar p')!.textContent).toBe('送受信の状態と保存結果を確認できます');
      expect(document.querySelector('.composer-area')).toBeNull();
      expect(cardIds()).toEqual(['t1.txt', 't2.txt', 't3.txt']);
      expect(tray()!.classList.contains('full')).toBe(true);
      expect(tray()!.previousElementSibling!.classList.contains('transfer-page')).toBe(true);
      expect(document.querySelector('.transfer-page .empty-content')).toBeNull();

      press('完了済みを整理');
      expect(shell.commands('clear_finished_transfers').map((c) => c.args)).toEqual([{}]);
      expect(button('完了済みを整理').disabled).toBe(true);
      await shell.answer('clear_finished_transfers');
      await shell.answer('snapshot', snapshot({ peers: [me, sato] }));
      expect(tray()).toBeNull();
      expect(document.querySelector('.transfer-page .empty-content h2')!.textContent).toBe('転送履歴はありません');
      expect(button('完了済みを整理').disabled).toBe(false);
    });

    it('keeps "完了済みを整理" off in a plain browser', () => {
      open(new FakeShell(false));
      labelled('ファイル転送').click();
      flushSync();
      expect(button('完了済みを整理').disabled).toBe(true);
      expect(document.querySelector('.transfer-page .empty-content')).not.toBeNull();
    });
  });

  describe('the real speed-check dialog', () => {
    let shown: HTMLDialogElement[];

    // jsdom lacks modal dialogs: open and close them as the browser does, with a close event.
    beforeEach(() => {
      shown = [];
      HTMLDialogElement.prototype.showModal = function (this: HTMLDialogElement) {
        shown.push(this);
        this.setAttribute('open', '');
      };
      HTMLDialogElement.prototype.close = function (this: HTMLDialogElement) {
        if (!this.hasAttribute('open')) return;
        this.removeAttribute('open');
        this.dispatchEvent(new Event('close'));
      };
    });

    afterEach(() => {
      delete (HTMLDialogElement.prototype as Partial<HTMLDialogElement>).showModal;
      delete (HTMLDialogElement.prototype as Partial<HTMLDialogElement>).close;
    });

    it('is the default: shown as a modal at each opening and removed when closed, without touching the check', async () => {
      const shell = new FakeShell();
      await satoChat(shell);
      press('速度チェック');
      const dialog = document.querySelector<HTMLDialogElement>('dialog.speed-dialog')!;
      expect(shown).toEqual([dialog]);
      expect(dialog.hasAttribute('open')).toBe(true);
      expect(dialog.querySelector('.speed-peer')!.textContent).toBe('佐藤 10.0.0.2:24300');

      press('閉じる');
      expect(document.querySelector('dialog.speed-dialog')).toBeNull();
      press('速度チェック');
      labelled('速度チェックを閉じる').click();
      flushSync();
      expect(document.querySelector('dialog.speed-dialog')).toBeNull();
      expect(shown.length).toBe(2);
      expect(shell.commands('decide_speed_check')).toEqual([]);
    });
  });
});

import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Message } from '../lib/conversation';
import type { Peer, Snapshot, Transfer } from '../lib/snapshot';
import { both, me, poll, sato } from '../testing/chat-model';
import { reportResize } from '../testing/resize-observer';
import { button, dropper, FakeShell, picker, press, settle, type } from '../testing/fake-shell';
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
import { SNAPSHOT_INTERVAL_MS, SPEED_INTERVAL_MS } from './chat/ChatViewModel.svelte';
import ChatView from './ChatView.svelte';

function peer(deviceId: string, displayName: string, more: Partial<Peer> = {}): Peer {
  return record({ deviceId, displayName, ...more });
}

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

const bubbles = () => [...document.querySelectorAll('.bubble')].map((e) => e.textContent);
const rows = () => [...document.querySelectorAll<HTMLButtonElement>('.peers > .peer')];
const row = (name: string) => rows().find((r) => r.querySelector('strong')!.textContent === name)!;
const field = () => document.querySelector<HTMLTextAreaElement>('textarea[aria-label="メッセージ"]')!;
function labelled<E extends Element = HTMLButtonElement>(label: string): E {
  return document.querySelector<E>(`[aria-label="${label}"]`)!;
}
const alertText = () => document.querySelector('[role="alert"] span')?.textContent ?? null;
const historyBox = () => document.querySelector<HTMLDivElement>('.history')!;

/** The user scrolls the history to `top`, as the wheel does. */
function userScrollsTo(history: HTMLElement, top: number) {
  history.scrollTop = top;
  history.dispatchEvent(new Event('scroll'));
  flushSync();
}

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

describe('a data folder too full to take peers’ messages', () => {
  const GIB = '1073741824';
  const banner = () => document.querySelector('.app > main > .low-space');

  it('shows a banner of its own above the alert bar while the snapshot says so, and drops it with the next poll', async () => {
    const shell = new FakeShell();
    const folder = '/home/佐藤/.local/share/com.example.tovik';
    await openLoaded(shell, snapshot({ peers: [me, sato], lowSpace: { floor: GIB, folder, free: '524288000' } }));
    expect(banner()!.textContent).toBe(
      `空き容量が不足しているため、メッセージを受信できません。${folder} のあるディスクに 1.00 GB 以上の空きが必要です（現在 500.0 MB）`,
    );
    expect(banner()!.querySelector('button')).toBeNull();

    // It stands between the preview notice's place and the alert bar, and a poll's error does not replace it.
    vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
    await shell.fail('snapshot', 'database is locked');
    const main = [...document.querySelector('.app > main')!.children].map((e) => e.className);
    expect(main.slice(0, 2)).toEqual(['low-space', 'alert']);

    vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
    await shell.answer('snapshot', snapshot({ peers: [me, sato], lowSpace: { floor: GIB, folder, free: '0' } }));
    await shell.answer('list_messages', []);
    expect(banner()!.textContent).toMatch(/1\.00 GB 以上の空きが必要です（現在 0 B）$/);

    vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', []);
    expect(banner()).toBeNull();
    expect(alertText()).toBe('database is locked');
  });
});

describe('history and pages', () => {
  it.each([
    [49, false],
    [50, true],
  ])('with %i loaded messages the older-history button shows: %s', async (count, shown) => {
    const shell = new FakeShell();
    await openLoaded(shell, both(), range(1, count));
    expect(document.querySelectorAll('.history > button.load-older').length).toBe(shown ? 1 : 0);
  });

  it('follows a new message down in the drawn history only from its bottom', async () => {
    const shell = new FakeShell();
    await openLoaded(shell, both(), range(1, 3));
    const history = historyBox();
    Object.defineProperty(history, 'scrollHeight', { configurable: true, value: 1000 });
    Object.defineProperty(history, 'clientHeight', { configurable: true, value: 400 });
    reportResize(history);
    userScrollsTo(history, 500);
    await poll(shell, both(), range(1, 4));
    expect(history.scrollTop).toBe(500);
    userScrollsTo(history, 600);
    await poll(shell, both(), range(1, 5));
    expect(history.scrollTop).toBe(1000);
  });

  it('keeps a history at its end when one of its rows changes size, also a row drawn later', async () => {
    const shell = new FakeShell();
    await openLoaded(shell, both(), range(1, 3));
    const history = historyBox();
    const measures = (scrollHeight: number) => {
      Object.defineProperty(history, 'scrollHeight', { configurable: true, value: scrollHeight });
      Object.defineProperty(history, 'clientHeight', { configurable: true, value: 400 });
    };
    measures(1000);
    reportResize(history);
    expect(history.scrollTop).toBe(1000);

    measures(1300);
    reportResize(document.querySelectorAll('.message-row')[0]);
    expect(history.scrollTop).toBe(1300);
    await poll(shell, both(), range(1, 4));
    measures(1700);
    reportResize([...document.querySelectorAll('.message-row')].at(-1)!);
    expect(history.scrollTop).toBe(1700);
  });

  it('shows the transfers button pressed and no row chosen on the transfers page, and the last messages on the way back', async () => {
    const shell = new FakeShell();
    await openLoaded(shell, both(), [msg(1)]);
    const shortcut = labelled('ファイル転送');
    expect([shortcut.title, shortcut.getAttribute('aria-pressed')]).toEqual(['ファイル転送', 'false']);

    shortcut.click();
    flushSync();
    expect(shortcut.classList.contains('chosen')).toBe(true);
    expect([shortcut.title, shortcut.getAttribute('aria-pressed')]).toEqual(['ファイル転送を閉じる', 'true']);
    expect(row('このPC').classList.contains('selected')).toBe(false);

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
  it('disables the command controls while a command runs', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    typeDraft('下書き');
    labelled('再検索').click();
    flushSync();
    expect(shell.commands('refresh_peers').length).toBe(1);
    expect(labelled<HTMLButtonElement>('再検索').disabled).toBe(true);
    expect(labelled<HTMLButtonElement>('送信').disabled).toBe(true);
    expect(labelled<HTMLSelectElement>('自分のステータス').disabled).toBe(true);
    await shell.answer('refresh_peers');
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', []);
    expect(labelled<HTMLButtonElement>('再検索').disabled).toBe(false);
  });

  it('shows a poll error in the alert bar until its close button empties it', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    vi.advanceTimersByTime(SNAPSHOT_INTERVAL_MS);
    await shell.fail('snapshot', 'database is locked');
    expect(alertText()).toBe('database is locked');
    expect(rows().length).toBe(2);
    labelled('エラーを閉じる').click();
    flushSync();
    expect(alertText()).toBeNull();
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

  it('counts nothing for the conversation read at its end, and what comes once the user scrolled up', async () => {
    const shell = new FakeShell();
    focused = true;
    const unread = (count: number) => snapshot({ peers: [me, { ...sato, unread: count }] });
    const fromSato = (from: number, to: number) => range(from, to).map((m) => ({ ...m, peerId: 'sato', outgoing: false }));
    const shown = () => [row('佐藤').querySelector('.count')?.textContent ?? null, document.title];
    await openLoaded(shell, unread(0));
    await shell.answer('mark_read');
    row('佐藤').click();
    await shell.answer('snapshot', unread(0));
    await shell.answer('list_messages', fromSato(1, 3));
    await shell.answer('mark_read');

    // A flood while at the end: each snapshot counts what its refresh then marks read.
    for (const last of [52, 101]) {
      await poll(shell, unread(49), fromSato(last - 49, last));
      expect(shown()).toEqual([null, 'Tovik LAN Messenger']);
      await shell.answer('mark_read');
    }

    const history = historyBox();
    Object.defineProperty(history, 'scrollHeight', { configurable: true, value: 3000 });
    Object.defineProperty(history, 'clientHeight', { configurable: true, value: 400 });
    reportResize(history);
    userScrollsTo(history, 1000);
    await poll(shell, unread(2), fromSato(54, 103));
    expect(shell.commands('mark_read').filter((c) => !c.answered)).toEqual([]);
    expect(shown()).toEqual(['2', '(2) Tovik LAN Messenger']);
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
    vi.advanceTimersByTime(3 * SNAPSHOT_INTERVAL_MS);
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
  it('shows each outgoing status, with "再送" only where a retry is possible', async () => {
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

    document.querySelector<HTMLButtonElement>('.message-meta button')!.click();
    expect(shell.commands('retry_message').map((c) => c.args)).toEqual([{ peerId: 'me', messageId: 'm4' }]);
  });

  it('shows the selected peer’s draft in the field with the conversation’s placeholder, and sends by button and Enter', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    expect(field().placeholder).toBe('自分宛のメッセージを入力…');
    typeDraft(' \n\u3000');
    expect(labelled<HTMLButtonElement>('送信').disabled).toBe(true);

    typeDraft('  メモ  \n');
    expect(labelled<HTMLButtonElement>('送信').disabled).toBe(false);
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

    expect(key({ key: 'Enter' }).defaultPrevented).toBe(true);
    await shell.answer('send_message', 'id');
    expect(field().value).toBe('');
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
    expect(document.querySelector('.history .conversation-start h2')!.textContent).toBe('このPC との会話');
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

});

describe('speed-check dialog', () => {
  const shown = () => document.querySelectorAll('.speed-dialog-stub');

  it('mounts one dialog per opening with the view’s props, and removes it when it closes', async () => {
    const shell = new FakeShell();
    await openLoaded(shell, both(), [], { speedDialog: SpeedDialogStub });
    row('佐藤').click();
    flushSync();
    await shell.answer('snapshot', both());
    await shell.answer('list_messages', []);
    vi.advanceTimersByTime(SPEED_INTERVAL_MS);
    await shell.answer('speed_snapshot', speedView({ checkId: 'c1', peerId: 'other', outgoing: true, status: 'running' }));

    press('速度チェック');
    expect(openings.length).toBe(1);
    const dialog = openings[0];
    expect([dialog.peer.deviceId, dialog.session, dialog.occupied, dialog.busy]).toEqual(['sato', null, true, false]);
    expect([shown()[0].getAttribute('data-peer'), shown()[0].getAttribute('data-session')]).toEqual(['sato', '']);

    dialog.oncommand('start_speed_check', { peerId: 'sato' });
    flushSync();
    expect(shell.commands('start_speed_check').map((c) => c.args)).toEqual([{ peerId: 'sato' }]);
    expect(dialog.busy).toBe(true);
    await shell.fail('start_speed_check', 'ファイル転送が終了してから測定してください');
    expect(dialog.commandError).toBe('ファイル転送が終了してから測定してください');
    expect(shown()[0].textContent!.trim()).toBe('ファイル転送が終了してから測定してください');
    expect(alertText()).toBe('ファイル転送が終了してから測定してください');

    dialog.onclose();
    flushSync();
    expect(shown().length).toBe(0);
    press('速度チェック');
    expect(openings.length).toBe(2);
    // A request that opens the dialog by itself replaces the open one.
    vi.advanceTimersByTime(SPEED_INTERVAL_MS);
    await shell.answer('speed_snapshot', speedView({ checkId: 'c2', peerId: 'sato' }));
    expect(openings.length).toBe(3);
    expect(shown().length).toBe(1);
    expect(shown()[0].getAttribute('data-session')).toBe('c2');
  });
});

describe('file transfers', () => {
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

  describe('attachments', () => {
    it('shows dropped files at the top of the composer area, hidden on the transfers page, and offers them', async () => {
      const shell = new FakeShell();
      const drop = dropper(shell);
      await satoChat(shell);
      drop(['/home/u/x.txt', 'C:\\Users\\u\\y.txt']);
      expect(attachmentsBox()).toEqual({ count: '2件のファイル', names: ['x.txt', 'y.txt'], first: true });

      labelled('ファイル転送').click();
      flushSync();
      expect(attachmentsBox()).toBeNull();
      labelled('ファイル転送').click();
      flushSync();
      expect(attachmentNames()).toEqual(['x.txt', 'y.txt']);

      press('ファイルを送信');
      expect(shell.commands('offer_files').map((c) => c.args)).toEqual([
        { peerId: 'sato', paths: ['/home/u/x.txt', 'C:\\Users\\u\\y.txt'] },
      ]);
      expect(button('ファイルを送信').disabled).toBe(true);
      await shell.answer('offer_files');
      expect(attachmentsBox()).toBeNull();

      drop(['/home/u/z.txt']);
      press('取り消す');
      expect(attachmentsBox()).toBeNull();
    });

    it('blocks sending and receiving, but not rejecting, while a speed check with any peer is active', async () => {
      const shell = new FakeShell();
      const drop = dropper(shell);
      await satoChat(shell, snapshot({ peers: [me, sato], transfers: [transfer('t1', 'sato')] }));
      drop(['/home/u/a.txt']);
      vi.advanceTimersByTime(SPEED_INTERVAL_MS);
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
      vi.advanceTimersByTime(SPEED_INTERVAL_MS);
      await shell.answer('speed_snapshot', { ...running, status: 'completed' });
      expect(button('ファイルを送信').disabled).toBe(false);
    });
  });

  describe('attaching with the picker', () => {
    it('is off in the own conversation; in another one it opens the picker and lists what was picked', async () => {
      const shell = new FakeShell();
      const files = picker(shell);
      await openLoaded(shell);
      const attach = document.querySelector<HTMLButtonElement>('.composer-footer .attach')!;
      expect([attach.disabled, attach.title]).toEqual([true, 'ファイル添付は別の端末との会話で利用できます']);

      await choose(shell, '佐藤');
      expect(button('ファイルを添付').title).toBe('ファイルを添付');
      press('ファイルを添付');
      expect(files.spy.mock.calls).toEqual([[{ multiple: true, directory: false }]]);
      expect(button('ファイルを添付').disabled).toBe(true);
      await files.answer(['/home/u/a.txt', 'D:\\data\\b.txt']);
      expect(attachmentNames()).toEqual(['a.txt', 'b.txt']);
    });
  });

  describe('cards', () => {
    const transfers = [
      transfer('t1', 'sato'),
      transfer('t2', 'sato', { outgoing: true }),
      transfer('t3', 'sato', { status: 'completed' }),
    ];

    it('runs each card button’s command, "受信" after the folder picker, and disables the buttons while it runs', async () => {
      const shell = new FakeShell();
      const folders = picker(shell);
      const first = snapshot({ peers: [me, sato], transfers });
      await satoChat(shell, first);
      for (const [label, transferId, cmd] of [
        ['中止', 't2', 'cancel_transfer'],
        ['削除', 't3', 'remove_transfer'],
        ['拒否', 't1', 'reject_transfer'],
      ]) {
        cardButton(transferId, label).click();
        flushSync();
        expect(shell.commands(cmd).map((c) => c.args)).toEqual([{ transferId }]);
        expect(cardButton('t3', '削除').disabled).toBe(true);
        await shell.fail(cmd, 'この転送は操作できません');
        expect(alertText()).toBe('この転送は操作できません');
      }

      cardButton('t1', '受信').click();
      flushSync();
      expect(cardButton('t1', '拒否').disabled).toBe(true);
      await folders.answer('/home/u/受信');
      expect(shell.commands('accept_transfer').map((c) => c.args)).toEqual([
        { transferId: 't1', directory: '/home/u/受信' },
      ]);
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

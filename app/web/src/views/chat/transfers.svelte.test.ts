import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { button, press } from '../../testing/fake-shell';
import type { Transfer } from '../../lib/snapshot';
import { transfer } from '../../testing/records';
import AttachmentsBox from './AttachmentsBox.svelte';
import TransferTray from './TransferTray.svelte';
import TransfersPage from './TransfersPage.svelte';

let mounted: ReturnType<typeof mount> | undefined;

afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = undefined;
  document.body.innerHTML = '';
});

function callbacks() {
  return { onaccept: vi.fn(), onreject: vi.fn(), oncancel: vi.fn(), onremove: vi.fn() };
}

// The tray with these transfers, neither full nor blocked; its props, to change.
function mountTray(transfers: Transfer[]) {
  const props = $state({ transfers, full: false, speedActive: false, busy: false, ...callbacks() });
  mounted = mount(TransferTray, { target: document.body, props });
  flushSync();
  return props;
}

const iconSize = (element: Element | null) => element?.querySelector('svg')?.getAttribute('width');
const texts = (selector: string) => [...document.querySelectorAll(selector)].map((e) => e.textContent);

describe('transfer tray and cards', () => {
  it('shows the peer’s names, errors and paths as text, with the progress of a transfer of 0 bytes', () => {
    const props = mountTray([
      transfer({
        files: [
          { fileId: 'f1', name: '<b>報告書</b>.pdf', size: '0', sha256: '' },
          { fileId: 'f2', name: 'b.txt', size: '0', sha256: '' },
        ],
        status: 'transferring',
        bytes: '0',
        total: '0',
        error: '<i>ディスクがいっぱいです</i>',
        saved: ['/home/u/受信/<b>報告書</b>.pdf', '/home/u/受信/b.txt'],
      }),
    ]);

    const tray = document.querySelector('section.transfer-tray')!;
    expect(tray.getAttribute('aria-label')).toBe('ファイル転送一覧');
    expect(tray.classList.contains('full')).toBe(false);
    const card = tray.querySelector('article.transfer-card')!;
    expect(iconSize(card.querySelector('.file-icon'))).toBe('21');
    const info = card.querySelector('.file-info')!;
    expect(info.querySelector('strong')!.textContent).toBe('<b>報告書</b>.pdf、b.txt');
    expect(info.querySelector(':scope > span')!.textContent).toBe('受信 · 0 B · 転送中');
    const bar = info.querySelector('progress')!;
    expect([bar.value, bar.max]).toEqual([0, 1]);
    expect(bar.nextElementSibling!.textContent).toBe('0 B / 0 B');
    expect(texts('.file-info small.warning')).toEqual(['<i>ディスクがいっぱいです</i>']);
    expect(texts('.file-info small.saved-path')).toEqual([
      '保存先: /home/u/受信/<b>報告書</b>.pdf',
      '保存先: /home/u/受信/b.txt',
    ]);
    // Each name and path is an isolate of its own: a direction override in one reorders nothing else.
    expect(texts('.file-info strong > bdi')).toEqual(['<b>報告書</b>.pdf', 'b.txt']);
    expect(texts('.file-info small.saved-path > bdi')).toEqual(['/home/u/受信/<b>報告書</b>.pdf', '/home/u/受信/b.txt']);
    expect(card.querySelector('b, i')).toBeNull();
    expect(texts('.file-actions button')).toEqual(['中止']);

    props.transfers = [transfer({ status: 'completed', bytes: '10' }), transfer({ transferId: 't2', error: '' })];
    props.full = true;
    flushSync();
    expect(tray.classList.contains('full')).toBe(true);
    expect(document.querySelectorAll('progress, small.warning').length).toBe(0);
    expect(texts('.file-actions button')).toEqual(['削除', '受信', '拒否']);

    props.transfers = [];
    flushSync();
    expect(document.querySelector('.transfer-tray')).toBeNull();
  });

  it('shows a direction control inside a name or path as a mark, never applied', () => {
    mountTray([
      transfer({
        files: [{ fileId: 'f1', name: '請求書\u202Efdp.html', size: '0', sha256: '' }],
        status: 'completed',
        saved: ['/home/u/受信/請求書_fdp.html', '/home/u/\u2067受信\u2069/b.txt'],
      }),
    ]);

    expect(texts('.file-info strong > bdi')).toEqual(['請求書⟨RLO⟩fdp.html']);
    expect(texts('.file-info small.saved-path > bdi')).toEqual([
      '/home/u/受信/請求書_fdp.html',
      '/home/u/⟨RLI⟩受信⟨PDI⟩/b.txt',
    ]);
    const marks = [...document.querySelectorAll('.file-info .bidi-mark')];
    expect(marks.map((m) => [m.textContent, m.getAttribute('title')])).toEqual([
      ['⟨RLO⟩', 'U+202E RIGHT-TO-LEFT OVERRIDE'],
      ['⟨RLI⟩', 'U+2067 RIGHT-TO-LEFT ISOLATE'],
      ['⟨PDI⟩', 'U+2069 POP DIRECTIONAL ISOLATE'],
    ]);
    expect(document.querySelector('.transfer-tray')!.textContent).not.toMatch(/[\u202A-\u202E\u2066-\u2069]/u);
  });

  it('hands the transfer id to the callback of each button; a speed check blocks only receiving', () => {
    const handlers = callbacks();
    const props = $state({ transfers: [transfer({ transferId: 'in-1' })], full: false, speedActive: true, busy: false, ...handlers });
    mounted = mount(TransferTray, { target: document.body, props });
    flushSync();

    const accept = button('受信');
    expect(accept.className).toBe('primary');
    expect(iconSize(accept)).toBe('14');
    expect(accept.disabled).toBe(true);
    expect(accept.title).toBe('速度チェックが終了してから受信できます');
    expect(button('拒否').className).toBe('secondary');
    press('拒否');
    expect(handlers.onreject).toHaveBeenCalledWith('in-1');

    props.speedActive = false;
    flushSync();
    expect(button('受信').hasAttribute('title')).toBe(false);
    press('受信');
    expect(handlers.onaccept).toHaveBeenCalledWith('in-1');

    props.transfers = [transfer({ transferId: 'out-1', outgoing: true, status: 'offered' })];
    flushSync();
    press('中止');
    expect(handlers.oncancel).toHaveBeenCalledWith('out-1');

    props.transfers = [transfer({ transferId: 'old', status: 'expired' })];
    flushSync();
    expect(button('削除').title).toBe('転送履歴を削除（保存済みファイルは残ります）');
    press('削除');
    expect(handlers.onremove).toHaveBeenCalledWith('old');

    props.busy = true;
    flushSync();
    expect(button('削除').disabled).toBe(true);
    expect(handlers.onaccept).toHaveBeenCalledTimes(1);
    expect(handlers.onreject).toHaveBeenCalledTimes(1);
  });
});

describe('transfers page', () => {
  it('shows the empty state only without transfers and clears through its callback', () => {
    const onclear = vi.fn();
    const props = $state({ empty: true, busy: false, inShell: true, onclear });
    mounted = mount(TransfersPage, { target: document.body, props });
    flushSync();

    const header = document.querySelector('header.topbar')!;
    expect(header.querySelector('h1')!.textContent).toBe('ファイル転送');
    expect(header.querySelector('p')!.textContent).toBe('送受信の状態と保存結果を確認できます');
    const empty = document.querySelector('.transfer-page > .empty-content')!;
    expect(iconSize(empty)).toBe('42');
    expect(empty.querySelector('h2')!.textContent).toBe('転送履歴はありません');
    expect(empty.querySelector('p')!.textContent).toBe('チャットでファイルを添付すると、ここに表示されます。');
    press('完了済みを整理');
    expect(onclear).toHaveBeenCalledTimes(1);

    props.empty = false;
    flushSync();
    expect(document.querySelector('.empty-content')).toBeNull();
    expect(document.querySelector('.transfer-page')).not.toBeNull();

    for (const [busy, inShell] of [[true, true], [false, false]]) {
      props.busy = busy;
      props.inShell = inShell;
      flushSync();
      expect(button('完了済みを整理').disabled).toBe(true);
    }
  });
});

describe('attachments box', () => {
  it('lists each path by its last part, duplicates included, and reports clear and send', () => {
    const handlers = { onclear: vi.fn(), onsend: vi.fn() };
    const props = $state({
      paths: ['C:\\Users\\u\\a.txt', '/home/u/a.txt', '/home/u/a.txt', '/tmp/<img src=x>.txt'],
      busy: false,
      speedActive: false,
      ...handlers,
    });
    mounted = mount(AttachmentsBox, { target: document.body, props });
    flushSync();

    const box = document.querySelector('.attachments')!;
    const header = box.firstElementChild!;
    expect(iconSize(header)).toBe('14');
    expect(header.querySelector('span')!.textContent).toBe('4件のファイル');
    expect(texts('.attachments > small')).toEqual(['a.txt', 'a.txt', 'a.txt', '<img src=x>.txt']);
    expect(box.querySelector('img')).toBeNull();
    const send = button('ファイルを送信');
    expect(send.className).toBe('primary');
    expect(send.lastElementChild!.tagName.toLowerCase()).toBe('svg');
    expect(send.hasAttribute('title')).toBe(false);
    press('ファイルを送信');
    expect(handlers.onsend).toHaveBeenCalledTimes(1);
    expect(button('取り消す').className).toBe('text-button');
    press('取り消す');
    expect(handlers.onclear).toHaveBeenCalledTimes(1);

    props.speedActive = true;
    flushSync();
    expect(button('ファイルを送信').disabled).toBe(true);
    expect(button('ファイルを送信').title).toBe('速度チェックが終了してから送信できます');
    props.speedActive = false;
    props.busy = true;
    flushSync();
    expect(button('ファイルを送信').disabled).toBe(true);
    expect(button('ファイルを送信').hasAttribute('title')).toBe(false);
    // Clearing is no command, so busy does not hold it back.
    expect(button('取り消す').disabled).toBe(false);

    props.paths = [];
    flushSync();
    expect(document.querySelector('.attachments')).toBeNull();
  });

  it('shows a direction control inside a picked name as a mark, each name isolated', () => {
    const props = $state({ paths: ['/home/u/請求書\u202Efdp.html'], busy: false, speedActive: false, onclear: vi.fn(), onsend: vi.fn() });
    mounted = mount(AttachmentsBox, { target: document.body, props });
    flushSync();
    expect(texts('.attachments > small > bdi')).toEqual(['請求書⟨RLO⟩fdp.html']);
    expect(texts('.attachments .bidi-mark')).toEqual(['⟨RLO⟩']);
  });
});

import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Args } from '../lib/client';
import { button, FakeShell, press, settle, type } from '../testing/fake-shell';
import { peer, snapshot } from '../testing/records';
import { POLL_INTERVAL_MS } from './settings/SettingsViewModel.svelte';
import SettingsView from './SettingsView.svelte';

const firstSettings = {
  displayName: '開発機',
  presence: 'away' as const,
  address: '192.168.1.5',
  port: 24300,
  disabledInterfaces: ['wlan0'],
};

let view: ReturnType<typeof mount> | undefined;

function open(shell: FakeShell) {
  view = mount(SettingsView, { target: document.body, props: { client: shell } });
  flushSync();
}

const nameField = () => document.querySelector<HTMLInputElement>('input[type="text"]')!;
const portField = () => document.querySelector<HTMLInputElement>('input[type="number"]')!;
const peerList = () => document.querySelector<HTMLSelectElement>('select')!;
const interfaceNames = () => [...document.querySelectorAll('.interface-row strong')].map((e) => e.textContent);

/** Mounts in the shell and answers the first load and the reload that follows it. */
async function openLoaded(shell: FakeShell, first = snapshot({ settings: firstSettings })) {
  open(shell);
  await shell.answer('snapshot', first);
  await shell.answer('snapshot', first);
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
});

afterEach(() => {
  if (view) unmount(view);
  view = undefined;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('settings view', () => {
  it('fills the form from the first snapshot only and saves that copy with the edited port', async () => {
    const shell = new FakeShell();
    open(shell);
    expect(nameField().disabled).toBe(true);
    expect(shell.commands().map((c) => c.cmd)).toEqual(['snapshot']);

    await shell.answer('snapshot', snapshot({ settings: firstSettings }));
    await shell.answer('snapshot', snapshot({ settings: firstSettings }));
    expect(nameField().value).toBe('開発機');
    expect(portField().value).toBe('24300');
    expect(nameField().disabled).toBe(false);

    type(nameField(), '編集中の名前');
    type(portField(), '25000');
    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    await shell.answer(
      'snapshot',
      snapshot({
        settings: { ...firstSettings, displayName: '別の窓で変えた名前', port: 1234, presence: 'busy' },
        interfaces: [{ name: 'eth0', address: '10.0.0.2', enabled: true, listening: true, error: null }],
      }),
    );
    expect(interfaceNames()).toEqual(['eth0']);
    expect(nameField().value).toBe('編集中の名前');
    expect(portField().value).toBe('25000');

    press('ポートを保存');
    expect(shell.commands('save_settings').at(-1)!.args).toEqual({ settings: { ...firstSettings, port: 25000 } });
    await shell.answer('save_settings');
    await shell.answer('snapshot', snapshot());
    expect(document.querySelector('.notice')!.textContent).toContain('ポートを保存しました');

    type(portField(), '');
    press('ポートを保存');
    expect(shell.commands('save_settings').at(-1)!.args).toEqual({ settings: { ...firstSettings, port: null } });
  });

  it('sends the name as last saved, trimmed by the native side, with a later port', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    expect(button('名前を保存').disabled).toBe(false);
    type(nameField(), ' \u3000 ');
    expect(button('名前を保存').disabled).toBe(true);
    // Blank as the native side trims, not as trim() does.
    type(nameField(), '\u0085');
    expect(button('名前を保存').disabled).toBe(true);
    type(nameField(), '\uFEFF');
    expect(button('名前を保存').disabled).toBe(false);

    type(nameField(), '  新しい名前  ');
    press('名前を保存');
    expect(shell.commands('set_display_name')[0].args).toEqual({ displayName: '  新しい名前  ' });
    await shell.answer('set_display_name', { ...firstSettings, displayName: '新しい名前' });
    await shell.answer('snapshot', snapshot());
    expect(nameField().value).toBe('新しい名前');
    expect(document.querySelector('.notice')!.textContent).toContain('名前を変更しました');

    type(nameField(), '保存していない名前');
    type(portField(), '24400');
    press('ポートを保存');
    expect(shell.commands('save_settings')[0].args).toEqual({
      settings: { ...firstSettings, displayName: '新しい名前', port: 24400 },
    });
  });

  it('skips polls only while its own command runs; overlapping polls show the last answer', async () => {
    const shell = new FakeShell();
    await openLoaded(shell);
    const snapshots = () => shell.commands('snapshot').length;
    const withInterface = (name: string) =>
      snapshot({ interfaces: [{ name, address: '10.0.0.2', enabled: true, listening: true, error: null }] });

    press('名前を保存');
    expect(button('名前を保存').disabled).toBe(true);
    const before = snapshots();
    vi.advanceTimersByTime(3 * POLL_INTERVAL_MS);
    expect(snapshots()).toBe(before);

    await shell.fail('set_display_name', '名前は空白以外の文字を含む256バイト以内で入力してください');
    expect(document.querySelector('[role="alert"] span')!.textContent).toBe(
      '名前は空白以外の文字を含む256バイト以内で入力してください',
    );
    expect(snapshots()).toBe(before);

    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    expect(snapshots()).toBe(before + 2);
    await shell.answer('snapshot', withInterface('slow0'));
    await shell.answer('snapshot', withInterface('fast0'));
    expect(interfaceNames()).toEqual(['fast0']);

    // A poll that fails shows its text like a command does.
    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    await shell.fail('snapshot', 'database is locked');
    expect(document.querySelector('[role="alert"] span')!.textContent).toBe('database is locked');
  });

  it('deletes a history only after the confirmation, naming the peer', async () => {
    const shell = new FakeShell();
    const peers = [
      { deviceId: 'me', displayName: 'このPC' },
      { deviceId: 'p1', displayName: '<b>佐藤</b>' },
    ].map((p) => ({ ...p, presence: 'online', host: '', port: 24250, trusted: true, latencyMs: null, lastSeen: 0, unread: 0 }) as const);
    await openLoaded(shell, snapshot({ peers }));
    const options = [...peerList().options].map((o) => o.textContent);
    expect(options).toEqual(['相手を選択してください', 'このPC（自分）', '<b>佐藤</b>']);
    expect(button('履歴を削除').disabled).toBe(true);

    type(peerList(), 'p1');
    press('履歴を削除');
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)!.textContent).toBe('履歴を削除しますか？');
    expect(dialog.querySelector('p')!.textContent).toBe(
      '「<b>佐藤</b>」との会話履歴をこのPCから削除します。この操作は取り消せません。',
    );
    expect(dialog.querySelector('b')).toBeNull();

    press('キャンセル');
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(peerList().value).toBe('p1');
    expect(shell.commands('delete_history')).toEqual([]);

    press('履歴を削除');
    press('削除する');
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    await settle();
    expect(shell.commands('delete_history').map((c) => c.args)).toEqual([{ peerId: 'p1' }]);
    await shell.answer('delete_history');
    await shell.answer('snapshot', snapshot({ peers }));
    expect(document.querySelector('.notice span')!.textContent).toBe('「<b>佐藤</b>」との履歴を削除しました');
    expect(peerList().value).toBe('');
  });

  it('gives the focus back to the opener however the question is answered, before the deletion disables it', async () => {
    const shell = new FakeShell();
    await openLoaded(shell, snapshot({ peers: [peer()] }));
    type(peerList(), 'p1');
    const opener = () => button('履歴を削除');
    // What the page shows at the moment the deletion starts and the busy flag
    // disables the opener: a disabled control cannot take the focus back.
    const atDelete: { question: boolean; openerFocused: boolean }[] = [];
    const invoke = shell.invoke.bind(shell);
    vi.spyOn(shell, 'invoke').mockImplementation((cmd: string, args?: Args) => {
      if (cmd === 'delete_history') {
        atDelete.push({
          question: document.querySelector('[role="dialog"]') !== null,
          openerFocused: document.activeElement === opener(),
        });
      }
      return invoke(cmd, args);
    });

    for (const answer of ['キャンセル', '削除する']) {
      opener().focus();
      press('履歴を削除');
      press(answer);
      await settle();
      expect(document.querySelector('[role="dialog"]'), answer).toBeNull();
      expect(document.activeElement, answer).toBe(opener());
    }
    expect(atDelete).toEqual([{ question: false, openerFocused: true }]);
    expect(opener().disabled).toBe(true);
    expect(shell.commands('delete_history').map((c) => c.args)).toEqual([{ peerId: 'p1' }]);
  });

  it('sends set_interface_enabled with the opposite state and labels the button by the row', async () => {
    const shell = new FakeShell();
    await openLoaded(
      shell,
      snapshot({
        interfaces: [
          { name: 'eth0', address: '10.0.0.2', enabled: true, listening: true, error: null },
          { name: 'eth0', address: '10.0.1.2', enabled: true, listening: false, error: 'Address in use' },
          { name: 'wlan0', address: '192.168.1.5', enabled: false, listening: false, error: null },
        ],
      }),
    );
    const rows = [...document.querySelectorAll('.interface-row')];
    expect(rows.map((r) => r.querySelector('.interface-details')!.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
      'eth0 10.0.0.2 / 10.0.1.2 受信中（1/2） Address in use',
      'wlan0 192.168.1.5 停止中',
    ]);
    const wlan = rows[1].querySelector('button')!;
    expect(wlan.getAttribute('aria-label')).toBe('wlan0の受信を開始');
    expect(rows[0].querySelector('button')!.getAttribute('aria-label')).toBe('eth0の受信を停止');
    wlan.click();
    flushSync();
    expect(shell.commands('set_interface_enabled').map((c) => c.args)).toEqual([{ name: 'wlan0', enabled: true }]);
  });

  it('in a plain browser calls nothing and leaves every command control disabled', async () => {
    const shell = new FakeShell(false);
    const close = vi.spyOn(window, 'close').mockImplementation(() => {});
    open(shell);
    await settle();
    vi.advanceTimersByTime(3 * POLL_INTERVAL_MS);
    await settle();

    expect(document.querySelector('.preview')!.textContent).toBe(
      '設定画面のプレビューです。設定の保存はデスクトップアプリで利用できます。',
    );
    expect(nameField().value).toBe('');
    expect(portField().value).toBe('24250');
    expect(nameField().disabled).toBe(false);
    type(nameField(), '名前');
    for (const text of ['名前を保存', 'ポートを保存', '履歴を削除']) expect(button(text).disabled).toBe(true);
    expect(peerList().disabled).toBe(true);
    expect(document.title).toBe('アプリ設定 — Tovik LAN Messenger');
    expect(document.querySelector('.app-version')!.textContent).toBe('バージョン v1.3.0');

    press('閉じる');
    expect(close).toHaveBeenCalledTimes(1);
    expect(shell.calls).toEqual([]);
    expect(shell.closed).toBe(0);
  });
});

import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SpeedView } from '../../lib/speed';
import { button, press, settle } from '../../testing/fake-shell';
import { peer as record, speedView } from '../../testing/records';
import SpeedCheckDialog from './SpeedCheckDialog.svelte';

const peer = record({ displayName: '<b>会議室PC</b>', host: '192.168.1.9', latencyMs: 1.2, lastSeen: 0 });

function session(overrides: Partial<SpeedView> = {}): SpeedView {
  return speedView({
    outgoing: true,
    status: 'completed',
    phase: 'download',
    upload: { bytes: '500000000', seconds: 5, currentMbps: 790, averageMbps: 800.04, complete: true },
    localAddress: '192.168.1.5:50000',
    remoteAddress: '192.168.1.9:24250',
    ...overrides,
  });
}

let mounted: ReturnType<typeof mount> | undefined;

// jsdom has the element but not its modal behaviour: model what the tests
// rely on, closing with a close event as the browser does.
beforeEach(() => {
  HTMLDialogElement.prototype.showModal = vi.fn(function (this: HTMLDialogElement) {
    this.setAttribute('open', '');
  });
  HTMLDialogElement.prototype.close = vi.fn(function (this: HTMLDialogElement) {
    if (!this.hasAttribute('open')) return;
    this.removeAttribute('open');
    this.dispatchEvent(new Event('close'));
  });
});

afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = undefined;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

function open(overrides: Partial<{ session: SpeedView | null; occupied: boolean; busy: boolean; commandError: string }> = {}) {
  const props = $state({
    peer,
    session: null as SpeedView | null,
    occupied: false,
    busy: false,
    commandError: '',
    oncommand: vi.fn(),
    onclose: vi.fn(),
    ...overrides,
  });
  mounted = mount(SpeedCheckDialog, { target: document.body, props });
  flushSync();
  return { props, dialog: document.querySelector<HTMLDialogElement>('dialog.speed-dialog')! };
}

const buttons = () => [...document.querySelectorAll('.speed-actions button')].map((b) => b.textContent);
const alerts = () => [...document.querySelectorAll('.speed-error[role="alert"]')].map((e) => e.textContent);

describe('speed-check dialog', () => {
  it('opens as a modal showing only the peer, the help and the request for a peer without a check', () => {
    const { props, dialog } = open();
    expect(dialog.showModal).toHaveBeenCalledTimes(1);
    expect(dialog.open).toBe(true);
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)!.textContent).toBe('速度チェック');
    expect(dialog.querySelector('.speed-peer')!.textContent).toBe('<b>会議室PC</b> 192.168.1.9:24250');
    expect(dialog.querySelector('b')).toBeNull();
    expect([...dialog.querySelector('.speed-body')!.children].map((e) => e.className)).toEqual([
      'speed-peer',
      'speed-help',
      'speed-help',
    ]);
    expect(buttons()).toEqual(['測定を依頼', '閉じる']);

    press('測定を依頼');
    expect(props.oncommand).toHaveBeenCalledWith('start_speed_check', { peerId: 'p1' });

    props.occupied = true;
    props.commandError = 'ファイル転送が終了してから測定してください';
    flushSync();
    expect(button('測定を依頼').disabled).toBe(true);
    expect(dialog.querySelector('.speed-error:not([role])')!.textContent).toBe('別の相手との速度チェックが進行中です。');
    expect(alerts()).toEqual(['ファイル転送が終了してから測定してください']);
  });

  it('closes on Escape and through both buttons without sending a command', () => {
    for (const close of [
      (dialog: HTMLDialogElement) => {
        // The browser's Escape: a cancelable cancel event, then the close unless it was prevented.
        const cancel = new Event('cancel', { cancelable: true });
        dialog.dispatchEvent(cancel);
        if (!cancel.defaultPrevented) dialog.close();
      },
      () => document.querySelector<HTMLButtonElement>('button[aria-label="速度チェックを閉じる"]')!.click(),
      () => button('閉じる').click(),
    ]) {
      const { props, dialog } = open({ session: session({ status: 'running', phase: 'upload' }), occupied: true });
      close(dialog);
      flushSync();
      expect(dialog.open).toBe(false);
      expect(props.onclose).toHaveBeenCalledTimes(1);
      expect(props.oncommand).not.toHaveBeenCalled();
      unmount(mounted!);
      mounted = undefined;
    }
  });

  it('answers a request, cancels a running check, and shows the running check’s lines', () => {
    const { props, dialog } = open({ session: session({ outgoing: false, status: 'offered', phase: 'waiting', upload: null }), occupied: true });
    expect(dialog.querySelector('.speed-status[role="status"]')!.textContent).toBe('相手から測定の依頼が届いています');
    expect(buttons()).toEqual(['開始', '拒否', '閉じる']);
    press('開始');
    press('拒否');
    expect(props.oncommand.mock.calls).toEqual([
      ['decide_speed_check', { checkId: 'c1', decision: 'accepted' }],
      ['decide_speed_check', { checkId: 'c1', decision: 'rejected' }],
    ]);

    props.session = session({
      checkId: 'c2',
      outgoing: false,
      status: 'running',
      phase: 'uploadWarmup',
      latencyMs: 0.84,
      upload: { bytes: '1250000', seconds: 0.5, currentMbps: 20, averageMbps: 20, complete: false },
      error: null,
    });
    flushSync();
    expect(dialog.querySelector('.speed-status')!.textContent).toBe('測定中');
    expect(dialog.querySelector('.speed-status + .speed-help')!.textContent).toBe('相手 → この端末：準備通信中（1秒）');
    const cards = [...dialog.querySelectorAll('.speed-metrics > .speed-metric')];
    expect(cards.map((c) => c.getAttribute('aria-label'))).toEqual(['この端末 → 相手', '相手 → この端末']);
    expect(cards.map((c) => c.querySelector('.speed-rate')!.textContent)).toEqual(['— Mbps', '20.0 Mbps']);
    expect(cards[1].querySelector('.speed-average strong')!.textContent).toBe('20.0 Mbps');
    expect(dialog.querySelector('.speed-latency strong')!.textContent).toBe('0.8 ms');
    expect(dialog.querySelector('.speed-endpoints')!.textContent).toBe('192.168.1.5:50000 → 192.168.1.9:24250');
    expect(dialog.textContent).not.toContain('完了した方向の結果は残ります。');
    expect(buttons()).toEqual(['測定を中止', '閉じる']);
    press('測定を中止');
    expect(props.oncommand).toHaveBeenLastCalledWith('decide_speed_check', { checkId: 'c2', decision: 'canceled' });

    props.session = session({ status: 'failed', error: '<i>接続が切れました</i>', localAddress: '' });
    flushSync();
    expect(alerts()).toEqual(['<i>接続が切れました</i>']);
    expect(dialog.querySelector('.speed-endpoints')).toBeNull();
    expect(dialog.textContent).toContain('完了した方向の結果は残ります。測定途中の数値は参考値です。');
  });

  it('copies the result line by line and says so, or says that the clipboard refused', async () => {
    const writeText = vi.fn<(text: string) => Promise<void>>().mockResolvedValue(undefined);
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    const { props } = open({ session: session() });
    expect(buttons()).toEqual(['再測定を依頼', '結果をコピー', '閉じる']);

    press('結果をコピー');
    await settle();
    const text = writeText.mock.calls[0][0];
    expect(text.split('\n')).toHaveLength(9);
    expect(text.split('\n')[0]).toBe('速度チェック：<b>会議室PC</b>');
    expect(text.endsWith('\n')).toBe(false);
    expect(buttons()).toEqual(['再測定を依頼', 'コピーしました', '閉じる']);

    writeText.mockRejectedValue(new DOMException('denied', 'NotAllowedError'));
    press('コピーしました');
    await settle();
    expect(alerts()).toEqual(['コピーできませんでした。']);
    expect(button('コピーしました')).toBeTruthy();

    press('再測定を依頼');
    expect(props.oncommand).toHaveBeenCalledWith('start_speed_check', { peerId: 'p1' });
    expect(button('結果をコピー')).toBeTruthy();

    // Outside a secure context there is no clipboard at all.
    vi.stubGlobal('navigator', {});
    press('結果をコピー');
    await settle();
    expect(alerts()).toEqual(['コピーできませんでした。']);
    expect(button('結果をコピー')).toBeTruthy();
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { shellClient } from './client';

type Envelope = { ok?: unknown; err?: unknown };

describe('shell client', () => {
  let sent: unknown[];
  let reply: (message: Record<string, unknown>) => Envelope;
  // The shell answers with the envelope's JSON text; unless a test sets it,
  // the text is the one JSON.stringify writes for `reply`.
  let replyText: ((message: Record<string, unknown>) => string) | undefined;

  beforeEach(() => {
    sent = [];
    reply = () => ({ ok: null });
    replyText = undefined;
    window.webkit = {
      messageHandlers: {
        tovik: {
          postMessage: async (text: string) => {
            expect(typeof text).toBe('string');
            const message = JSON.parse(text);
            sent.push(message);
            return replyText ? replyText(message) : JSON.stringify(reply(message));
          },
        },
      },
    };
  });

  afterEach(() => {
    delete window.webkit;
    delete window.__TOVIK_SHELL__;
  });

  it('reads the in-shell marker', () => {
    expect(shellClient.inShell()).toBe(false);
    window.__TOVIK_SHELL__ = true;
    expect(shellClient.inShell()).toBe(true);
  });

  it('sends a command with its arguments and resolves with the result', async () => {
    reply = () => ({ ok: { displayName: '開発機' } });
    await expect(shellClient.invoke('set_display_name', { displayName: ' 開発機 ' })).resolves.toEqual({
      displayName: '開発機',
    });
    await shellClient.invoke('snapshot');
    expect(sent).toEqual([
      { cmd: 'set_display_name', args: { displayName: ' 開発機 ' } },
      { cmd: 'snapshot', args: {} },
    ]);
  });

  it('rejects with the bare error text, not an Error', async () => {
    reply = () => ({ err: 'ポートは1〜65535で指定してください' });
    const reason = await shellClient.invoke('save_settings', {}).catch((e: unknown) => e);
    expect(reason).toBe('ポートは1〜65535で指定してください');
  });

  it('parses the reply text once, keeping its keys in the order the shell wrote them', async () => {
    replyText = () =>
      '{"ok":{"discoveryError":null,"identity":{"deviceId":"me","displayName":"開発機 \\"α\\""},' +
      '"peers":[{"deviceId":"b","lastSeen":0,"unread":2}],"running":true}}';
    const state = await shellClient.invoke<Record<string, unknown>>('snapshot');
    expect(state).toEqual({
      discoveryError: null,
      identity: { deviceId: 'me', displayName: '開発機 "α"' },
      peers: [{ deviceId: 'b', lastSeen: 0, unread: 2 }],
      running: true,
    });
    expect(Object.keys(state)).toEqual(['discoveryError', 'identity', 'peers', 'running']);
    expect(Object.keys(state.identity as object)).toEqual(['deviceId', 'displayName']);
  });

  it('answers null for an envelope whose result is null', async () => {
    replyText = () => '{"ok":null}';
    await expect(shellClient.invoke('mark_read', { peerId: 'b' })).resolves.toBeNull();
  });

  it('takes a result that reads as markup or script as plain text', async () => {
    const text = '</script><img src=x onerror="window.__ran = true">';
    replyText = () => JSON.stringify({ ok: text });
    await expect(shellClient.invoke('send_message', { peerId: 'b', text })).resolves.toBe(text);
    expect((window as { __ran?: boolean }).__ran).toBeUndefined();
  });

  it('rejects with the bare text of an error envelope given as text', async () => {
    replyText = () => '{"err":"ファイル転送が終了してから測定してください"}';
    const reason = await shellClient.invoke('start_speed_check', { peerId: 'b' }).catch((e: unknown) => e);
    expect(reason).toBe('ファイル転送が終了してから測定してください');
  });

  it('rejects with the bare error text of a shell operation', async () => {
    replyText = () => '{"err":"`dialog:open` is not allowed in window `settings`"}';
    const reason = await shellClient.openDialog({ multiple: false, directory: false }).catch((e: unknown) => e);
    expect(reason).toBe('`dialog:open` is not allowed in window `settings`');
  });

  it('sends the shell operations of the dialogs and of closing', async () => {
    reply = () => ({ ok: ['/tmp/a', '/tmp/b'] });
    await expect(shellClient.openDialog({ multiple: true, directory: false })).resolves.toEqual(['/tmp/a', '/tmp/b']);
    reply = () => ({ ok: null });
    await expect(shellClient.openDialog({ multiple: false, directory: true })).resolves.toBeNull();
    await shellClient.closeWindow();
    expect(sent).toEqual([
      { op: 'dialog:open', args: { multiple: true, directory: false } },
      { op: 'dialog:open', args: { multiple: false, directory: true } },
      { op: 'window:close', args: {} },
    ]);
  });

  it('dispatches events only to the handlers of that event, until they unlisten', async () => {
    let nextId = 7;
    reply = (message) => ({ ok: message.op === 'event:listen' ? nextId++ : null });
    const drops = vi.fn();
    const others = vi.fn();
    const unlistenDrops = await shellClient.listen('drag-drop', drops);
    await shellClient.listen('other', others);

    window.__TOVIK_SHELL_EVENT__!('drag-drop', '{"type":"drop","paths":["/tmp/ファイル.txt"]}');
    expect(drops).toHaveBeenCalledWith({ type: 'drop', paths: ['/tmp/ファイル.txt'] });
    expect(others).not.toHaveBeenCalled();

    await unlistenDrops();
    window.__TOVIK_SHELL_EVENT__!('drag-drop', '{"type":"leave"}');
    expect(drops).toHaveBeenCalledTimes(1);
    expect(sent).toEqual([
      { op: 'event:listen', args: { event: 'drag-drop' } },
      { op: 'event:listen', args: { event: 'other' } },
      { op: 'event:unlisten', args: { id: 7 } },
    ]);
  });
});

import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { FakePage } from '../../testing/fake-page';
import { FakeShell, settle } from '../../testing/fake-shell';
import { peer, snapshot } from '../../testing/records';
import { POLL_INTERVAL_MS, SettingsViewModel } from './SettingsViewModel.svelte';

let stop: (() => void) | undefined;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
});

afterEach(() => {
  stop?.();
  stop = undefined;
  vi.useRealTimers();
});

const store = () =>
  snapshot({
    peers: [peer({ deviceId: 'me', displayName: 'このPC' }), peer()],
    interfaces: [{ name: 'eth0', address: '10.0.0.5', enabled: true, listening: true, error: null }],
  });

it('keeps the peers and the interface rows of a poll that brings them anew but unchanged', async () => {
  const shell = new FakeShell();
  const view = new SettingsViewModel(shell, new FakePage());
  stop = view.mount();
  await shell.answer('snapshot', store());
  await shell.answer('snapshot', structuredClone(store()));
  const [peers, rows] = [view.snapshot!.peers, view.rows];

  vi.advanceTimersByTime(POLL_INTERVAL_MS);
  await shell.answer('snapshot', { ...structuredClone(store()), now: store().now + 2 });
  expect([view.snapshot!.peers, view.rows]).toEqual([peers, rows]);
  expect(view.snapshot!.peers).toBe(peers);
  expect(view.rows).toBe(rows);

  const next = store();
  next.interfaces[0].listening = false;
  vi.advanceTimersByTime(POLL_INTERVAL_MS);
  await shell.answer('snapshot', next);
  expect(view.snapshot!.peers).toBe(peers);
  expect(view.rows).not.toBe(rows);
  expect(view.rows[0].listening).toBe(0);
});

it.each([
  [true, 1, 0],
  [false, 0, 1],
])('in shell=%s closes its window through the shell %i times and the browser %i times', async (inShell, byShell, byBrowser) => {
  const shell = new FakeShell(inShell);
  const page = new FakePage();
  const view = new SettingsViewModel(shell, page);
  stop = view.mount();
  if (inShell) {
    await shell.answer('snapshot', store());
    await shell.answer('snapshot', store());
  }
  await settle();
  void view.closeWindow();
  await settle();
  expect([shell.closed, page.closed]).toEqual([byShell, byBrowser]);
});

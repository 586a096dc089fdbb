import { flushSync, mount, unmount } from 'svelte';
import { afterEach, expect, it } from 'vitest';
import { FakeShell } from '../testing/fake-shell';
import ChatView from './ChatView.svelte';

let mounted: ReturnType<typeof mount> | undefined;

afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = undefined;
  document.body.innerHTML = '';
});

it.each([
  [false, 1],
  [true, 0],
])('the chat view frame in shell=%s shows %i preview notices and sets the title', (inShell, notices) => {
  mounted = mount(ChatView, { target: document.body, props: { client: new FakeShell(inShell) } });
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

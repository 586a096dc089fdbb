import { flushSync, mount, unmount } from 'svelte';
import { afterEach, expect, it } from 'vitest';
import StatusBars from './StatusBars.svelte';

let mounted: ReturnType<typeof mount> | undefined;

afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = undefined;
  document.body.innerHTML = '';
});

it('shows the error and the notice as text and dismisses each bar alone', () => {
  const props = $state({ error: '<i>接続できません</i>', notice: '名前を変更しました' });
  mounted = mount(StatusBars, {
    target: document.body,
    props: {
      get error() {
        return props.error;
      },
      set error(value) {
        props.error = value;
      },
      get notice() {
        return props.notice;
      },
      set notice(value) {
        props.notice = value;
      },
    },
  });
  flushSync();
  const alert = document.querySelector('div.alert[role="alert"]')!;
  expect(alert.querySelector('span')!.textContent).toBe('<i>接続できません</i>');
  expect(alert.querySelector('i')).toBeNull();
  expect(alert.querySelector('button svg')!.getAttribute('width')).toBe('16');
  const notice = document.querySelector('div.notice[role="status"]')!;
  expect(notice.querySelector('span')!.textContent).toBe('名前を変更しました');

  document.querySelector<HTMLButtonElement>('button[aria-label="エラーを閉じる"]')!.click();
  flushSync();
  expect(props.error).toBe('');
  expect(document.querySelector('.alert')).toBeNull();
  expect(document.querySelector('.notice')).not.toBeNull();

  document.querySelector<HTMLButtonElement>('button[aria-label="通知を閉じる"]')!.click();
  flushSync();
  expect(props.notice).toBe('');
  expect(document.querySelector('.notice')).toBeNull();
});

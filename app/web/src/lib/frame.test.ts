import { describe, expect, it } from 'vitest';
import { createCommandWrapper, selectView, versionText, type CommandState } from './frame';

describe('selectView', () => {
  it.each([
    ['?view=settings', 'settings'],
    ['?view=settings&view=chat', 'settings'],
    ['?x=1&view=settings', 'settings'],
    ['', 'chat'],
    ['?view=', 'chat'],
    ['?view', 'chat'],
    ['?view=Settings', 'chat'],
    ['?view=SETTINGS', 'chat'],
    ['?view=settings%20', 'chat'],
    ['?view=chat&view=settings', 'chat'],
    ['?views=settings', 'chat'],
  ])('%j selects the %s view', (search, expected) => {
    expect(selectView(search)).toBe(expected);
  });
});

it('shows the build version without its line break', () => {
  expect(versionText).toBe('v1.3.0');
});

function deferred() {
  let resolve!: () => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('command wrapper', () => {
  function setup(clearsNotice: boolean, reload: () => Promise<void> = async () => {}) {
    const state: CommandState = { busy: false, error: 'old error', notice: 'old notice' };
    const reloads: string[] = [];
    const run = createCommandWrapper(state, {
      clearsNotice,
      reload: async () => {
        reloads.push('reload');
        await reload();
      },
    });
    return { state, reloads, run };
  }

  it('drops an action that arrives while another runs, without queueing or reporting it', async () => {
    const { state, reloads, run } = setup(true);
    const first = deferred();
    const ran: string[] = [];
    const running = run(async () => {
      ran.push('first');
      await first.promise;
    });
    expect(state).toMatchObject({ busy: true, error: '', notice: '' });
    await run(async () => {
      ran.push('second');
    });
    expect(ran).toEqual(['first']);
    expect(state.error).toBe('');
    first.resolve();
    await running;
    expect(state.busy).toBe(false);
    expect(reloads).toEqual(['reload']);
    // Nothing was queued: the dropped action never runs later either.
    expect(ran).toEqual(['first']);
  });

  it.each([
    ['a bare text from the native side', 'ポートは1〜65535で指定してください', 'ポートは1〜65535で指定してください'],
    ['an Error of the page itself', new TypeError('x is undefined'), 'TypeError: x is undefined'],
  ])('shows %s unchanged and clears busy', async (_, reason, shown) => {
    const { state, reloads, run } = setup(false);
    await run(async () => {
      throw reason;
    });
    expect(state).toMatchObject({ busy: false, error: shown, notice: 'old notice' });
    expect(reloads).toEqual([]);
  });

  it('reports a failing reload and still clears busy', async () => {
    const { state, run } = setup(true, async () => {
      throw 'database is locked';
    });
    await run(async () => {
      state.notice = '名前を変更しました';
    });
    expect(state).toMatchObject({ busy: false, error: 'database is locked', notice: '名前を変更しました' });
  });

  it('accepts a new action once the previous one has failed', async () => {
    const { state, run } = setup(false);
    await run(async () => {
      throw 'first';
    });
    let ran = false;
    await run(async () => {
      ran = true;
    });
    expect(ran).toBe(true);
    expect(state.error).toBe('');
  });
});

import { describe, expect, it } from 'vitest';
import { PollGuard } from './poll';

/** A poll's call that stays pending until the test ends it. */
function held() {
  const calls: { finish: () => void; fail: (reason: unknown) => void }[] = [];
  const call = () =>
    new Promise<void>((resolve, reject) => {
      calls.push({ finish: resolve, fail: reject });
    });
  return { calls, call };
}

describe('poll guard', () => {
  it.each([
    [false, 1],
    [true, 2],
  ])('with overlaps=%s runs %i of two polls started while the first is pending', async (overlaps, started) => {
    const guard = new PollGuard(true, () => {});
    const { calls, call } = held();
    const poll = guard.poll(call, { overlaps });
    const first = poll();
    void poll();
    expect(calls.length).toBe(started);
    calls[0].finish();
    await first;
    void poll();
    expect(calls.length).toBe(started + 1);
  });

  it('calls nothing in preview mode, after the end, or while the view says to skip', async () => {
    let skipping = true;
    const preview = held();
    await new PollGuard(false, () => {}).poll(preview.call, { overlaps: true })();
    expect(preview.calls.length).toBe(0);

    const guard = new PollGuard(true, () => {});
    const { calls, call } = held();
    const poll = guard.poll(call, { overlaps: true, skipWhile: () => skipping });
    await poll();
    expect(calls.length).toBe(0);
    skipping = false;
    void poll();
    expect(calls.length).toBe(1);
    guard.end();
    expect(guard.live).toBe(false);
    await poll();
    expect(calls.length).toBe(1);
  });

  it('reports a failure as its text while the view lives, and nothing after the end', async () => {
    const reports: string[] = [];
    const guard = new PollGuard(true, (text) => reports.push(text));
    const { calls, call } = held();
    const poll = guard.poll(call, { overlaps: true });
    const early = poll();
    const late = poll();
    calls[0].fail('database is locked');
    await early;
    expect(reports).toEqual(['database is locked']);
    guard.end();
    calls[1].fail('too late');
    await late;
    expect(reports).toEqual(['database is locked']);
  });

  it('lets a poll that failed run again', async () => {
    const guard = new PollGuard(true, () => {});
    const { calls, call } = held();
    const poll = guard.poll(call, { overlaps: false });
    const first = poll();
    calls[0].fail('x');
    await first;
    void poll();
    expect(calls.length).toBe(2);
  });
});

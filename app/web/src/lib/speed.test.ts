import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  copyText,
  endpointsText,
  metricCard,
  metricCards,
  progressLine,
  showsOtherCheckNote,
  showsPartialNote,
  speedActions,
  statusLine,
  timeText,
  type SpeedMetric,
  type SpeedView,
} from './speed';

// The time line is local time; pin the zone so the expected texts hold
// anywhere. Node reads TZ anew when it is set (the page's types know no Node).
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
const zone = env.TZ;
beforeAll(() => {
  env.TZ = 'Asia/Tokyo';
});
afterAll(() => {
  if (zone === undefined) delete env.TZ;
  else env.TZ = zone;
});

const TIMESTAMP = 1_700_000_000; // 2023-11-15 07:13:20 in Tokyo

function metric(overrides: Partial<SpeedMetric> = {}): SpeedMetric {
  return { bytes: '500000000', seconds: 5.0004, currentMbps: 812.36, averageMbps: 800.04, complete: true, ...overrides };
}

function view(overrides: Partial<SpeedView> = {}): SpeedView {
  return {
    checkId: 'c1',
    peerId: 'p1',
    outgoing: true,
    status: 'running',
    phase: 'upload',
    upload: null,
    download: null,
    latencyMs: null,
    localAddress: '',
    remoteAddress: '',
    timestamp: TIMESTAMP,
    error: null,
    ...overrides,
  };
}

describe('progress line', () => {
  const TOWARD = 'この端末 → 相手：';
  const FROM = '相手 → この端末：';
  const WARMUP = '準備通信中（1秒）';
  const MEASURING = '測定中（5秒）';

  // The phases are named from the requester's side, so the responder reads each direction reversed.
  it.each([
    ['latency', '応答時間を測定しています', '応答時間を測定しています'],
    ['uploadWarmup', TOWARD + WARMUP, FROM + WARMUP],
    ['upload', TOWARD + MEASURING, FROM + MEASURING],
    ['downloadWarmup', FROM + WARMUP, TOWARD + WARMUP],
    ['download', FROM + MEASURING, TOWARD + MEASURING],
    ['waiting', FROM + MEASURING, TOWARD + MEASURING],
    ['connecting', FROM + MEASURING, TOWARD + MEASURING],
  ])('%s reads "%s" for the requester and "%s" for the responder', (phase, requester, responder) => {
    expect(progressLine(view({ phase, outgoing: true }))).toBe(requester);
    expect(progressLine(view({ phase, outgoing: false }))).toBe(responder);
  });

  it.each(['offered', 'accepted', 'completed', 'failed', 'canceled'])('is absent while %s', (status) => {
    expect(progressLine(view({ status, phase: 'upload' }))).toBeNull();
  });
});

describe('metric cards', () => {
  it('reads every number of a metric with one decimal', () => {
    expect(metricCard('この端末 → 相手', metric())).toEqual({
      title: 'この端末 → 相手',
      rate: '812.4',
      current: '現在の速度（最終区間）',
      average: '800.0',
      bytesPerSecond: '100.0 MB/s',
      detail: '5.0 秒 · 500.0 MB · 完了',
    });
    expect(metricCard('t', metric({ complete: false, seconds: 2.26, bytes: '1250000', currentMbps: 0 }))).toMatchObject({
      rate: '0.0',
      current: '現在の速度',
      detail: '2.3 秒 · 1.3 MB · 測定途中',
    });
  });

  it('shows dashes and 測定待ち before a metric arrives', () => {
    expect(metricCard('相手 → この端末', null)).toEqual({
      title: '相手 → この端末',
      rate: '—',
      current: '現在の速度',
      average: '—',
      bytesPerSecond: '— MB/s',
      detail: '測定待ち',
    });
  });

  it('puts this device’s sending first, which is the download on the responder', () => {
    const up = metric({ averageMbps: 10 });
    const down = metric({ averageMbps: 20 });
    const order = (outgoing: boolean) =>
      metricCards(view({ outgoing, upload: up, download: down })).map((c) => [c.title, c.average]);
    expect(order(true)).toEqual([
      ['この端末 → 相手', '10.0'],
      ['相手 → この端末', '20.0'],
    ]);
    expect(order(false)).toEqual([
      ['この端末 → 相手', '20.0'],
      ['相手 → この端末', '10.0'],
    ]);
  });
});

describe('result lines', () => {
  it('reads the status line, asking the responder of a request', () => {
    expect(statusLine(view({ status: 'offered', outgoing: true }))).toBe('相手の承認待ち');
    expect(statusLine(view({ status: 'offered', outgoing: false }))).toBe('相手から測定の依頼が届いています');
    expect(statusLine(view({ status: 'rejected' }))).toBe('拒否されました');
    expect(statusLine(view({ status: 'paused' }))).toBe('paused');
  });

  it('shows endpoints only once the connection is open, and the time in the ja-JP form', () => {
    expect(endpointsText(view())).toBeNull();
    expect(endpointsText(view({ localAddress: '192.168.1.5:50000', remoteAddress: '192.168.1.9:24250' }))).toBe(
      '192.168.1.5:50000 → 192.168.1.9:24250',
    );
    expect(timeText(TIMESTAMP)).toBe('2023/11/15 7:13:20');
  });

  it.each([
    ['completed', false],
    ['failed', true],
    ['canceled', true],
    ['rejected', true],
    ['expired', true],
    ['running', false],
    ['offered', false],
  ])('a %s check shows the partial-results note: %s', (status, shown) => {
    expect(showsPartialNote(view({ status }))).toBe(shown);
  });

  it.each([
    [null, true, true],
    [view({ status: 'completed' }), true, true],
    [view({ status: 'running' }), true, false],
    [null, false, false],
  ])('session %o, occupied %s: note about another peer %s', (session, occupied, shown) => {
    expect(showsOtherCheckNote(session, occupied)).toBe(shown);
  });
});

describe('dialog actions', () => {
  type Row = [string, SpeedView | null, boolean, boolean, boolean, string[]];
  // Each button as label, then "*" when primary and "-" when disabled.
  it.each<Row>([
    ['no check', null, false, false, false, ['測定を依頼*', '閉じる']],
    ['no check, another peer busy', null, true, false, false, ['測定を依頼*-', '閉じる']],
    ['no check, busy', null, false, true, false, ['測定を依頼*-', '閉じる']],
    ['incoming request', view({ status: 'offered', outgoing: false }), true, false, false, ['開始*', '拒否', '閉じる']],
    ['incoming request, busy', view({ status: 'offered', outgoing: false }), true, true, false, ['開始*-', '拒否-', '閉じる']],
    ['own request waiting', view({ status: 'offered', outgoing: true }), true, false, false, ['測定を中止', '閉じる']],
    ['accepted, busy', view({ status: 'accepted', outgoing: false }), true, true, false, ['測定を中止-', '閉じる']],
    ['running', view({ status: 'running' }), true, false, false, ['測定を中止', '閉じる']],
    ['completed', view({ status: 'completed' }), false, false, false, ['再測定を依頼*', '結果をコピー', '閉じる']],
    ['completed, copied', view({ status: 'completed' }), false, false, true, ['再測定を依頼*', 'コピーしました', '閉じる']],
    ['failed, another peer busy', view({ status: 'failed' }), true, false, false, ['再測定を依頼*-', '結果をコピー', '閉じる']],
    ['expired, busy', view({ status: 'expired' }), false, true, false, ['再測定を依頼*-', '結果をコピー', '閉じる']],
  ])('%s', (_, session, occupied, busy, copied, buttons) => {
    const actions = speedActions({ session, occupied, busy, copied });
    expect(actions.map((a) => `${a.label}${a.primary ? '*' : ''}${a.disabled ? '-' : ''}`)).toEqual(buttons);
  });
});

describe('copy text', () => {
  const peer = { displayName: '<b>会議室PC</b>' };
  const endpoints = { localAddress: '192.168.1.5:50000', remoteAddress: '192.168.1.9:24250' };

  it('a completed check, from the requester', () => {
    const text = copyText(
      peer,
      view({
        status: 'completed',
        latencyMs: 0.84,
        ...endpoints,
        upload: metric({ averageMbps: 940.26, bytes: '587662336', seconds: 5.0004 }),
        download: metric({ averageMbps: 910.04, bytes: '568852480', seconds: 4.99951 }),
      }),
    );
    expect(text.split('\n')).toEqual([
      '速度チェック：<b>会議室PC</b>',
      'この端末 → 相手：940.3 Mbps',
      '相手 → この端末：910.0 Mbps',
      '応答時間：0.8 ms',
      '状態：測定完了',
      '測定日時：2023/11/15 7:13:20',
      '接続：192.168.1.5:50000 → 192.168.1.9:24250',
      '送信：587662336 bytes / 5.000 秒 / 完了',
      '受信：568852480 bytes / 5.000 秒 / 完了',
    ]);
    expect(text.endsWith('\n')).toBe(false);
  });

  it('a check that failed before any number, with its reason last', () => {
    const text = copyText(peer, view({ status: 'expired', error: '測定の待機・実行期限が切れました' }));
    expect(text).toBe(
      [
        '速度チェック：<b>会議室PC</b>',
        'この端末 → 相手：— Mbps',
        '相手 → この端末：— Mbps',
        '応答時間：— ms',
        '状態：期限切れ',
        '測定日時：2023/11/15 7:13:20',
        '接続： → ',
        '送信：0 bytes / 0 秒 / 未完了',
        '受信：0 bytes / 0 秒 / 未完了',
        '理由：測定の待機・実行期限が切れました',
      ].join('\n'),
    );
  });

  it('a partial check on the responder: its sending is the download, the cut direction unfinished', () => {
    const text = copyText(
      peer,
      view({
        outgoing: false,
        status: 'canceled',
        latencyMs: 1.26,
        ...endpoints,
        upload: metric({ averageMbps: 300, bytes: '187500000', seconds: 5.0001, complete: true }),
        download: metric({ averageMbps: 120.54, bytes: '30137500', seconds: 2.0006, complete: false }),
      }),
    );
    expect(text.split('\n')).toEqual([
      '速度チェック：<b>会議室PC</b>',
      'この端末 → 相手：120.5 Mbps',
      '相手 → この端末：300.0 Mbps',
      '応答時間：1.3 ms',
      '状態：中止',
      '測定日時：2023/11/15 7:13:20',
      '接続：192.168.1.5:50000 → 192.168.1.9:24250',
      '送信：30137500 bytes / 2.001 秒 / 未完了',
      '受信：187500000 bytes / 5.000 秒 / 完了',
    ]);
  });
});

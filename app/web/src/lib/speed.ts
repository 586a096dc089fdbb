// Pure logic of the speed-check dialog: the records that "speed_snapshot"
// returns and every text that the dialog derives from them. The native side
// names the directions from the requester's side (`upload` runs from the
// requester to the responder), while the dialog speaks from this device's
// side, so most of what follows is about turning one into the other.

import type { Peer } from './snapshot';

/** One throughput report of one direction. */
export interface SpeedMetric {
  /** Decimal text, like every byte count that crosses JSON. */
  bytes: string;
  seconds: number;
  currentMbps: number;
  averageMbps: number;
  /** The direction's measurement has ended. */
  complete: boolean;
}

/** The device's one speed check, as "speed_snapshot" returns it (null when none was ever reserved). */
export interface SpeedView {
  checkId: string;
  peerId: string;
  /** This device requested the check. */
  outgoing: boolean;
  status: string;
  phase: string;
  upload: SpeedMetric | null;
  download: SpeedMetric | null;
  latencyMs: number | null;
  localAddress: string;
  remoteAddress: string;
  /** Unix seconds at which the check was reserved. */
  timestamp: number;
  error: string | null;
}

const ACTIVE_STATUSES: ReadonlySet<string> = new Set(['offered', 'accepted', 'running']);

/** Whether the check still holds the device's one slot; while it does, no file can be sent or received. */
export function isActiveCheck(view: SpeedView | null): boolean {
  return view !== null && ACTIVE_STATUSES.has(view.status);
}

/** A peer asks this device to measure and waits for the answer. */
export function isIncomingRequest(view: SpeedView | null): boolean {
  return view !== null && !view.outgoing && view.status === 'offered';
}

const STATUS_LABELS: Readonly<Record<string, string>> = {
  offered: '相手の承認待ち',
  accepted: '接続準備中',
  running: '測定中',
  completed: '測定完了',
  canceled: '中止',
  rejected: '拒否されました',
  expired: '期限切れ',
  failed: '測定失敗',
};

export function speedStatusLabel(status: string): string {
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : status;
}

/** The status line: an incoming request reads as a question to this user, not as a wait. */
export function statusLine(view: SpeedView): string {
  return isIncomingRequest(view) ? '相手から測定の依頼が届いています' : speedStatusLabel(view.status);
}

const MISSING = '—';

/** One decimal; an em dash where no number has arrived yet. */
export function numberText(value: number | null | undefined): string {
  return value === null || value === undefined ? MISSING : value.toFixed(1);
}

export const TOWARD_PEER = 'この端末 → 相手';
export const FROM_PEER = '相手 → この端末';

/** The two directions from this device's side: `out` runs toward the peer. */
export function directions(view: SpeedView): { out: SpeedMetric | null; in: SpeedMetric | null } {
  return view.outgoing ? { out: view.upload, in: view.download } : { out: view.download, in: view.upload };
}

/** What the check is doing right now; only a running check has such a line. */
export function progressLine(view: SpeedView): string | null {
  if (view.status !== 'running') return null;
  if (view.phase === 'latency') return '応答時間を測定しています';
  const towardPeer = view.phase.startsWith('upload') === view.outgoing;
  const stage = view.phase.endsWith('Warmup') ? '準備通信中（1秒）' : '測定中（5秒）';
  return `${towardPeer ? TOWARD_PEER : FROM_PEER}：${stage}`;
}

export interface MetricCard {
  title: string;
  rate: string;
  current: string;
  average: string;
  bytesPerSecond: string;
  detail: string;
}

export function metricCard(title: string, metric: SpeedMetric | null): MetricCard {
  return {
    title,
    rate: numberText(metric?.currentMbps),
    current: metric?.complete ? '現在の速度（最終区間）' : '現在の速度',
    average: numberText(metric?.averageMbps),
    bytesPerSecond: `${numberText(metric && metric.averageMbps / 8)} MB/s`,
    detail: metric
      ? `${metric.seconds.toFixed(1)} 秒 · ${(Number(metric.bytes) / 1_000_000).toFixed(1)} MB · ${
          metric.complete ? '完了' : '測定途中'
        }`
      : '測定待ち',
  };
}

/** The cards in the order the dialog shows them: this device's sending first. */
export function metricCards(view: SpeedView): MetricCard[] {
  const { out, in: back } = directions(view);
  return [metricCard(TOWARD_PEER, out), metricCard(FROM_PEER, back)];
}

/** The latency with its unit, as the bold part of the latency line. */
export function latencyText(view: SpeedView): string {
  return `${numberText(view.latencyMs)} ms`;
}

/** Both ends of the measurement connection; none before it is open. */
export function endpointsText(view: SpeedView): string | null {
  return view.localAddress === '' ? null : `${view.localAddress} → ${view.remoteAddress}`;
}

/** The reservation time in the locale's default form, e.g. 2023/11/15 7:13:20. */
export function timeText(timestamp: number): string {
  return new Date(timestamp * 1000).toLocaleString('ja-JP');
}

/** A check that ended any other way than complete keeps its partial numbers, which the dialog says. */
export function showsPartialNote(view: SpeedView): boolean {
  return !isActiveCheck(view) && view.status !== 'completed';
}

function directionLine(label: string, metric: SpeedMetric | null): string {
  const bytes = metric ? metric.bytes : '0';
  const seconds = metric ? metric.seconds.toFixed(3) : '0';
  return `${label}：${bytes} bytes / ${seconds} 秒 / ${metric?.complete ? '完了' : '未完了'}`;
}

/** The result as plain text for the clipboard: one fact per line, no final line feed. */
export function copyText(peer: Pick<Peer, 'displayName'>, view: SpeedView): string {
  const { out, in: back } = directions(view);
  const lines = [
    `速度チェック：${peer.displayName}`,
    `${TOWARD_PEER}：${numberText(out?.averageMbps)} Mbps`,
    `${FROM_PEER}：${numberText(back?.averageMbps)} Mbps`,
    `応答時間：${numberText(view.latencyMs)} ms`,
    `状態：${speedStatusLabel(view.status)}`,
    `測定日時：${timeText(view.timestamp)}`,
    `接続：${view.localAddress} → ${view.remoteAddress}`,
    directionLine('送信', out),
    directionLine('受信', back),
  ];
  if (view.error) lines.push(`理由：${view.error}`);
  return lines.join('\n');
}

export type SpeedActionKind = 'accept' | 'reject' | 'cancel' | 'request' | 'copy' | 'close';

export interface SpeedAction {
  kind: SpeedActionKind;
  label: string;
  primary: boolean;
  disabled: boolean;
}

export interface SpeedActionState {
  session: SpeedView | null;
  /** Some check holds the device's slot, with this peer or another. */
  occupied: boolean;
  busy: boolean;
  copied: boolean;
}

/** The dialog's buttons in their order; "閉じる" is always there and never disabled. */
export function speedActions({ session, occupied, busy, copied }: SpeedActionState): SpeedAction[] {
  const actions: SpeedAction[] = [];
  if (isIncomingRequest(session)) {
    actions.push({ kind: 'accept', label: '開始', primary: true, disabled: busy });
    actions.push({ kind: 'reject', label: '拒否', primary: false, disabled: busy });
  } else if (isActiveCheck(session)) {
    actions.push({ kind: 'cancel', label: '測定を中止', primary: false, disabled: busy });
  } else {
    const label = session === null ? '測定を依頼' : '再測定を依頼';
    actions.push({ kind: 'request', label, primary: true, disabled: busy || occupied });
  }
  if (session !== null && !isActiveCheck(session)) {
    actions.push({ kind: 'copy', label: copied ? 'コピーしました' : '結果をコピー', primary: false, disabled: false });
  }
  actions.push({ kind: 'close', label: '閉じる', primary: false, disabled: false });
  return actions;
}

/** Another peer's check blocks a new request; saying so explains the disabled button. */
export function showsOtherCheckNote(session: SpeedView | null, occupied: boolean): boolean {
  return occupied && !isActiveCheck(session);
}

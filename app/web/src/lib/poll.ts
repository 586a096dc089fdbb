// When a view's poll may call the native side and whether its answer still
// counts. Both views poll "snapshot" on a timer, and the chat view also the
// speed check; the rules around each call are the same everywhere: nothing is
// called in preview mode or once the view has ended, an answer that arrives
// after the end changes nothing, and a failure goes to the view's alert bar.
//
// The two views differ in what a poll waits for. The chat view skips a poll
// while the previous one of the same kind is pending, so a slow native side
// never piles calls up; the settings view skips its poll while its own
// command runs and lets polls overlap, the answer that arrives last winning.

import { errorText } from './frame';

export interface PollRules {
  /** Whether a poll waits for its previous call (skipped, never queued) or may overlap it. */
  overlaps: boolean;
  /** Skips the poll while this holds. */
  skipWhile?: () => boolean;
}

export type Poll = () => Promise<void>;

export class PollGuard {
  private ended = false;
  private readonly inShell: boolean;
  private readonly report: (text: string) => void;

  /** `report` shows a poll's failure; it is called only while the view lives. */
  constructor(inShell: boolean, report: (text: string) => void) {
    this.inShell = inShell;
    this.report = report;
  }

  /** Whether the view still lives: an answer that arrives later changes nothing. */
  get live(): boolean {
    return !this.ended;
  }

  end(): void {
    this.ended = true;
  }

  /** `call` as a poll under these rules; it never rejects. */
  poll(call: () => Promise<void>, rules: PollRules): Poll {
    let pending = false;
    return async () => {
      if (!this.inShell || this.ended || (pending && !rules.overlaps) || rules.skipWhile?.()) return;
      pending = true;
      try {
        await call();
      } catch (reason) {
        if (!this.ended) this.report(errorText(reason));
      } finally {
        pending = false;
      }
    };
  }
}

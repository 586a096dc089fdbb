// What both views share: the choice of view, the version line and the
// command wrapper with its busy flag.

import buildVersion from '../version.txt?raw';

export type ViewName = 'chat' | 'settings';

/** The view named by the page's query: only an exact "settings" (first value) picks the settings view. */
export function selectView(search: string): ViewName {
  return new URLSearchParams(search).get('view') === 'settings' ? 'settings' : 'chat';
}

/** The build's version, fixed into the script at build time. */
export const versionText: string = buildVersion.trim();

/** The text form of a failure; the client rejects with bare strings, which pass unchanged. */
export function errorText(reason: unknown): string {
  return String(reason);
}

/** The part of a view's state that its command wrapper drives. */
export interface CommandState {
  busy: boolean;
  error: string;
  notice: string;
}

export interface WrapperOptions {
  /** Reloads the view's state after an action that succeeded. */
  reload: () => Promise<void>;
  /** Whether a new command also empties the notice bar. */
  clearsNotice: boolean;
}

export type CommandWrapper = (action: () => Promise<void>) => Promise<void>;

/**
 * One command at a time per view: an action that arrives while another runs
 * is dropped, neither queued nor reported, so a double click cannot send a
 * command twice.
 */
export function createCommandWrapper(state: CommandState, options: WrapperOptions): CommandWrapper {
  return async (action) => {
    if (state.busy) return;
    state.busy = true;
    state.error = '';
    if (options.clearsNotice) state.notice = '';
    try {
      await action();
      await options.reload();
    } catch (reason) {
      state.error = errorText(reason);
    } finally {
      state.busy = false;
    }
  };
}

// The part of a view model that its command wrapper drives: the busy flag,
// which the view only reads, and the alert and notice texts, which the
// bars' close buttons empty. Both view models build on it.

import { createCommandWrapper, type CommandState, type CommandWrapper, type WrapperOptions } from './frame';

export class CommandView {
  #status = $state<CommandState>({ busy: false, error: '', notice: '' });

  /** A command started through the wrapper is running. */
  get busy(): boolean {
    return this.#status.busy;
  }

  /** The alert bar's text; empty hides it. */
  get error(): string {
    return this.#status.error;
  }
  set error(text: string) {
    this.#status.error = text;
  }

  /** The notice bar's text; empty hides it. */
  get notice(): string {
    return this.#status.notice;
  }
  set notice(text: string) {
    this.#status.notice = text;
  }

  /** The view's one command wrapper, over this state. */
  protected commandWrapper(options: WrapperOptions): CommandWrapper {
    return createCommandWrapper(this.#status, options);
  }
}

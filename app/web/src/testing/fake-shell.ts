// A fake shell for view tests: every call stays pending until the test answers
// it, so a test decides the order in which results arrive.
import { flushSync } from 'svelte';
import { vi } from 'vitest';
import type { DragDropPayload } from '../lib/chat';
import type { Args, ShellClient } from '../lib/client';

export interface Call {
  cmd: string;
  args: Args;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
  answered: boolean;
}

export class FakeShell implements ShellClient {
  readonly calls: Call[] = [];
  closed = 0;

  constructor(private readonly shell = true) {}

  inShell(): boolean {
    return this.shell;
  }

  invoke<T>(cmd: string, args: Args = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const call: Call = {
        cmd,
        args: structuredClone(args),
        answered: false,
        resolve: (value) => {
          call.answered = true;
          resolve(value as T);
        },
        reject: (reason) => {
          call.answered = true;
          reject(reason);
        },
      };
      this.calls.push(call);
    });
  }

  async openDialog(): Promise<null> {
    return null;
  }

  async closeWindow(): Promise<void> {
    this.closed += 1;
  }

  async listen(): Promise<() => Promise<void>> {
    return async () => {};
  }

  commands(cmd?: string): Call[] {
    return this.calls.filter((c) => cmd === undefined || c.cmd === cmd);
  }

  /** Answers the oldest unanswered call of `cmd` and lets the view react. */
  async answer(cmd: string, value: unknown = null): Promise<void> {
    const call = this.calls.find((c) => c.cmd === cmd && !c.answered);
    if (!call) throw new Error(`no pending ${cmd}: ${this.calls.map((c) => c.cmd).join(', ')}`);
    call.resolve(value);
    await settle();
  }

  async fail(cmd: string, reason: string): Promise<void> {
    const call = this.calls.find((c) => c.cmd === cmd && !c.answered);
    if (!call) throw new Error(`no pending ${cmd}`);
    call.reject(reason);
    await settle();
  }
}

export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
  flushSync();
}

export function button(text: string): HTMLButtonElement {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

export function type(element: HTMLInputElement | HTMLSelectElement, value: string): void {
  element.value = value;
  element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  flushSync();
}

export function press(text: string): void {
  button(text).click();
  flushSync();
}

/** Captures the drop handler that a view subscribes; the returned function plays one notification. */
export function dropper(shell: FakeShell) {
  let handler: ((payload: DragDropPayload) => void) | undefined;
  vi.spyOn(shell, 'listen').mockImplementation(async (...args: unknown[]) => {
    handler = args[1] as (payload: DragDropPayload) => void;
    return async () => {};
  });
  return (paths: string[], kind: DragDropPayload['type'] = 'drop') => {
    if (!handler) throw new Error('the view has not subscribed to drops');
    handler({ type: kind, paths });
    flushSync();
  };
}

export type Picked = string | string[] | null;

/** Holds every native picker open until the test answers it. */
export function picker(shell: FakeShell) {
  const waiting: ((value: Picked) => void)[] = [];
  const spy = vi
    .spyOn(shell as ShellClient, 'openDialog')
    .mockImplementation(() => new Promise<Picked>((resolve) => waiting.push(resolve)));
  return {
    spy,
    open: () => waiting.length,
    async answer(value: Picked) {
      waiting.shift()!(value);
      await settle();
    },
  };
}

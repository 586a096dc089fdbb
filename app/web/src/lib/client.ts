// The page's one way to the native side. Every command and shell operation is
// a JSON text posted to the shell's "tovik" message handler, whose promise
// always resolves with an envelope: { ok: value } or { err: text }. A failure
// is rethrown as the bare text (not an Error) so that a view can show it
// exactly as the native side wrote it.

import type { Message } from './conversation';
import type { Peer, Presence, Settings, Snapshot } from './snapshot';
import type { SpeedView } from './speed';

export type Args = Record<string, unknown>;

export interface DialogOptions {
  multiple: boolean;
  directory: boolean;
}

/** Ends a subscription made with `listen`. */
export type Unlisten = () => Promise<void>;

/** What the views need of the shell; tests hand the views a fake. */
export interface ShellClient {
  /** Whether the page runs inside the shell (false: preview in a browser). */
  inShell(): boolean;
  invoke<T = unknown>(cmd: string, args?: Args): Promise<T>;
  /** null when the user cancels, else one path or a list of paths. */
  openDialog(options: DialogOptions): Promise<string | string[] | null>;
  /** Closes the window that shows this page. */
  closeWindow(): Promise<void>;
  listen<P = unknown>(event: string, handler: (payload: P) => void): Promise<Unlisten>;
}

type Envelope = { ok?: unknown; err?: unknown };

interface MessageHandler {
  /** Resolves with the envelope's JSON text. */
  postMessage(text: string): Promise<string>;
}

type EventDispatcher = (name: string, payloadJson: string) => void;

declare global {
  interface Window {
    __TOVIK_SHELL__?: boolean;
    __TOVIK_SHELL_EVENT__?: EventDispatcher;
    webkit?: { messageHandlers: { tovik: MessageHandler } };
  }
}

interface Listener {
  event: string;
  handler: (payload: unknown) => void;
}

// Listener id (assigned by the shell) → handler. One table per page, since the
// shell calls one page-global dispatcher for every event.
const listeners = new Map<number, Listener>();

function dispatch(name: string, payloadJson: string): void {
  const matching = [...listeners.values()].filter((l) => l.event === name);
  if (matching.length === 0) return;
  const payload: unknown = JSON.parse(payloadJson);
  for (const listener of matching) listener.handler(payload);
}

// The shell calls this for every event that the page listens to.
window.__TOVIK_SHELL_EVENT__ = dispatch;

async function post(message: object): Promise<unknown> {
  // The envelope arrives as the JSON text the native side wrote, parsed once
  // here: a value built natively and copied across by the web view would cost
  // the program's main thread far more than the text does.
  const reply = await window.webkit!.messageHandlers.tovik.postMessage(JSON.stringify(message));
  const envelope = JSON.parse(reply) as Envelope | null;
  if (envelope && typeof envelope === 'object' && 'err' in envelope) {
    throw typeof envelope.err === 'string' ? envelope.err : String(envelope.err);
  }
  return envelope?.ok ?? null;
}

function operation(op: string, args: Args = {}): Promise<unknown> {
  return post({ op, args });
}

export const shellClient: ShellClient = {
  inShell: () => window.__TOVIK_SHELL__ === true,

  invoke: <T>(cmd: string, args: Args = {}) => post({ cmd, args }) as Promise<T>,

  openDialog: (options) =>
    operation('dialog:open', { multiple: options.multiple, directory: options.directory }) as Promise<
      string | string[] | null
    >,

  closeWindow: async () => {
    await operation('window:close');
  },

  listen: async <P>(event: string, handler: (payload: P) => void) => {
    const id = (await operation('event:listen', { event })) as number;
    listeners.set(id, { event, handler: handler as (payload: unknown) => void });
    return async () => {
      if (!listeners.delete(id)) return;
      await operation('event:unlisten', { id });
    };
  },
};

// ── The commands that the page calls, with their argument and result types ──
//
// Every view reaches the native side through `command`, which checks the
// command's name, its argument keys and its result type against this one map;
// the transport above stays untyped.

/** A command that takes no argument is sent an empty object. */
type NoArgs = Record<string, never>;

export interface Commands {
  snapshot: { args: NoArgs; result: Snapshot };
  speed_snapshot: { args: NoArgs; result: SpeedView | null };
  list_messages: { args: { peerId: string; before?: number; after?: number }; result: Message[] };
  mark_read: { args: { peerId: string }; result: null };
  send_message: { args: { peerId: string; text: string }; result: string };
  retry_message: { args: { peerId: string; messageId: string }; result: null };
  set_presence: { args: { presence: Presence }; result: null };
  refresh_peers: { args: NoArgs; result: null };
  open_settings: { args: NoArgs; result: null };
  add_peer: { args: { host: string; port: number | null }; result: Peer };
  offer_files: { args: { peerId: string; paths: string[] }; result: string };
  accept_transfer: { args: { transferId: string; directory: string }; result: null };
  reject_transfer: { args: { transferId: string }; result: null };
  cancel_transfer: { args: { transferId: string }; result: null };
  remove_transfer: { args: { transferId: string }; result: null };
  clear_finished_transfers: { args: NoArgs; result: null };
  start_speed_check: { args: { peerId: string }; result: string };
  decide_speed_check: { args: { checkId: string; decision: string }; result: null };
  set_display_name: { args: { displayName: string }; result: Settings };
  save_settings: { args: { settings: Settings }; result: null };
  set_interface_enabled: { args: { name: string; enabled: boolean }; result: null };
  delete_history: { args: { peerId: string }; result: null };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]['args'];
export type CommandResult<C extends CommandName> = Commands[C]['result'];

/** The argument list of `command`: nothing for a command without arguments. */
type ArgsParameter<C extends CommandName> = CommandArgs<C> extends NoArgs ? [] : [args: CommandArgs<C>];

/** Calls one command of the map through the client's transport. */
export function command<C extends CommandName>(
  client: ShellClient,
  cmd: C,
  ...args: ArgsParameter<C>
): Promise<CommandResult<C>> {
  return client.invoke<CommandResult<C>>(cmd, (args[0] ?? {}) as Args);
}

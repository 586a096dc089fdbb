import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import DeleteHistoryModal from '../views/DeleteHistoryModal.svelte';
import AddPeerModal from '../views/chat/AddPeerModal.svelte';
import { trapFocus } from './focus_trap';

// jsdom moves no focus on Tab by itself: what moves it here is the trap, and
// a Tab that the trap lets through comes back not prevented. Shift+Tab comes
// as WebKitGTK sends it: GTK's ISO_Left_Tab, whose key the engine cannot name.
function tab(backwards = false): boolean {
  const target = document.activeElement ?? document.body;
  const key = backwards ? { key: 'Unidentified', code: 'Tab' } : { key: 'Tab', code: 'Tab' };
  return target.dispatchEvent(
    new KeyboardEvent('keydown', { ...key, shiftKey: backwards, bubbles: true, cancelable: true }),
  );
}

function focusedLabel(): string {
  const e = document.activeElement as HTMLElement | null;
  if (!e || e === document.body) return '(nothing)';
  return e.getAttribute('aria-label') ?? e.getAttribute('name') ?? e.textContent ?? e.tagName;
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('the focus trap', () => {
  // The page behind, the opener among it, and a modal whose controls include
  // some that Tab must pass over.
  function page(): { opener: HTMLButtonElement; modal: HTMLElement; behind: HTMLInputElement } {
    document.body.innerHTML = `
      <input name="search"><button name="opener">+</button>
      <div class="modal" role="dialog" aria-modal="true" tabindex="-1">
        <button aria-label="first">x</button>
        <input name="host">
        <button name="off" disabled>off</button>
        <input type="hidden" name="secret">
        <span tabindex="-1">not a stop</span>
        <div hidden><button name="hidden">hidden</button></div>
        <input type="number" name="port">
        <a href="#x" name="link">link</a>
      </div>`;
    const opener = document.querySelector<HTMLButtonElement>('[name=opener]')!;
    opener.focus();
    return { opener, modal: document.querySelector<HTMLElement>('.modal')!, behind: document.querySelector('input')! };
  }

  it('takes the focus from the opener, cycles through the controls either way, and hands it back', () => {
    const { opener, modal } = page();
    const release = trapFocus(modal) as () => void;
    expect(focusedLabel()).toBe('(nothing)');

    const forwards: string[] = [];
    for (let i = 0; i < 9; i++) {
      expect(tab()).toBe(false);
      forwards.push(focusedLabel());
    }
    expect(forwards).toEqual(['first', 'host', 'port', 'link', 'first', 'host', 'port', 'link', 'first']);

    const backwards: string[] = [];
    for (let i = 0; i < 5; i++) {
      expect(tab(true)).toBe(false);
      backwards.push(focusedLabel());
    }
    expect(backwards).toEqual(['link', 'port', 'host', 'first', 'link']);

    release();
    expect(document.activeElement).toBe(opener);
    expect(tab()).toBe(true);
  });

  it('starts from either end when nothing or the modal itself has the focus', () => {
    const cases: { what: string; focus: (modal: HTMLElement) => void; backwards: boolean; lands: string }[] = [
      { what: 'nothing, Tab', focus: () => {}, backwards: false, lands: 'first' },
      { what: 'nothing, Shift+Tab', focus: () => {}, backwards: true, lands: 'link' },
      { what: 'the modal, Tab', focus: (m) => m.focus(), backwards: false, lands: 'first' },
      { what: 'the modal, Shift+Tab', focus: (m) => m.focus(), backwards: true, lands: 'link' },
      // A control that was disabled while it had the focus loses it to the body.
      {
        what: 'a control that went away',
        focus: (m) => m.querySelector<HTMLInputElement>('[name=port]')!.blur(),
        backwards: false,
        lands: 'first',
      },
    ];
    for (const c of cases) {
      const { modal } = page();
      const release = trapFocus(modal) as () => void;
      c.focus(modal);
      tab(c.backwards);
      expect(focusedLabel(), c.what).toBe(c.lands);
      release();
    }
  });

  it('leaves a Tab alone while another layer over the modal is open, focused or not', () => {
    const { modal } = page();
    const release = trapFocus(modal) as () => void;
    // Open as showModal leaves it, which jsdom does not have.
    const dialog = document.createElement('dialog');
    dialog.innerHTML = '<p>測定中</p><button>閉じる</button>';
    dialog.setAttribute('open', '');
    document.body.append(dialog);
    const close = dialog.querySelector('button')!;
    close.focus();
    expect(tab()).toBe(true);
    expect(document.activeElement).toBe(close);

    // A click on the dialog's text, or its button disabled while a command
    // runs, leaves the focus on the body: the modal dialog makes the trapped
    // modal unreachable, so the Tab is the engine's to move within the dialog.
    close.blur();
    expect(tab()).toBe(true);
    expect(document.activeElement).toBe(document.body);

    dialog.removeAttribute('open');
    expect(tab()).toBe(false);
    expect(focusedLabel()).toBe('first');
    release();
  });

  it.each([
    ['a key', true, () => new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })],
    ['a pointer', false, () => new Event('pointerdown', { bubbles: true })],
  ])('closed by %s, hands the focus back with its ring=%s', (_, ring, press) => {
    const { opener, modal } = page();
    const release = trapFocus(modal) as () => void;
    // The press that closes the modal lands on one of its buttons.
    modal.querySelector('button')!.dispatchEvent(press());
    const focus = vi.spyOn(opener, 'focus');
    release();
    expect(focus.mock.calls).toEqual([[{ focusVisible: ring }]]);
  });

  it('hands nothing back to an opener that left the page', () => {
    const { opener, modal, behind } = page();
    const release = trapFocus(modal) as () => void;
    opener.remove();
    behind.focus();
    release();
    expect(document.activeElement).toBe(behind);
  });
});

describe('the modals', () => {
  const modals = [
    {
      what: 'the add-peer modal',
      mountIt: () =>
        mount(AddPeerModal, {
          target: document.body,
          props: { host: '', port: 24250, busy: false, inShell: true, onconnect: () => {}, onclose: () => {} },
        }),
      // "接続する" stays disabled while the address is empty.
      order: ['閉じる', 'INPUT', 'INPUT'],
    },
    {
      what: 'the delete-history question',
      mountIt: () =>
        mount(DeleteHistoryModal, {
          target: document.body,
          props: { displayName: '会議室PC', oncancel: () => {}, onconfirm: () => {} },
        }),
      order: ['キャンセル', '削除する'],
    },
  ];

  for (const m of modals) {
    it(`${m.what} keeps Tab inside and gives the focus back to its opener`, () => {
      const opener = document.createElement('button');
      opener.textContent = 'opener';
      document.body.append(opener);
      opener.focus();
      const mounted = m.mountIt();
      flushSync();
      expect(focusedLabel()).toBe('(nothing)');
      const seen: string[] = [];
      for (let i = 0; i < m.order.length * 2 + 1; i++) {
        tab();
        const e = document.activeElement as HTMLElement;
        expect(e.closest('.modal'), `Tab ${i + 1} left the modal`).not.toBeNull();
        seen.push(e.getAttribute('aria-label') ?? (e.tagName === 'INPUT' ? 'INPUT' : e.textContent!.trim()));
      }
      expect(seen).toEqual([...m.order, ...m.order, m.order[0]]);
      unmount(mounted);
      flushSync();
      expect(document.activeElement).toBe(opener);
    });
  }
});

// Keeps the keyboard inside an open modal (an element drawn over the page
// with aria-modal, not a native dialog element, which the engine already
// keeps). Tab and Shift+Tab cycle through the modal's own controls, whatever
// the page behind it holds; the control that opened the modal gets the focus
// back when it closes.
//
// Nothing takes the focus when the modal opens, and neither does the opener
// keep it: a key press on the opener would act behind the modal. The first
// Tab lands on the modal's first control, the first Shift+Tab on its last.
//
// A modal closed from the keyboard hands the focus back with its ring, one
// closed with the mouse without: the engine's own guess draws no ring for a
// focus moved by script after a key press that removed the focused button.
import type { Attachment } from 'svelte/attachments';

const focusable = 'a[href], button, input, select, textarea, [tabindex], [contenteditable]:not([contenteditable="false"])';

/** The controls that Tab visits, in document order. */
export function tabbable(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(focusable)].filter(
    (e) =>
      e.tabIndex >= 0 &&
      !e.matches(':disabled') &&
      !(e instanceof HTMLInputElement && e.type === 'hidden') &&
      !e.closest('[hidden], [inert]'),
  );
}

// WebKitGTK reports Shift+Tab (GTK's ISO_Left_Tab) with the key "Unidentified";
// only its code says Tab.
function isTab(event: KeyboardEvent): boolean {
  return event.key === 'Tab' || (event.key === 'Unidentified' && event.code === 'Tab');
}

// Moved by a key, the focus is drawn as a key's is. The engine would
// otherwise draw no ring on a button focused by script after the click that
// opened the modal. (The option is newer than TypeScript's DOM types.)
const keyboardFocus = { focusVisible: true } as FocusOptions;

const pointerFocus = { focusVisible: false } as FocusOptions;

// Whether the last press that an open modal saw came from a key (Enter or
// Space on a button) rather than from a pointer. Kept after the modal closes,
// for a focus that moves only once the command it started has finished.
let closedByKeyboard = false;

/** Focuses `element` as the last modal was closed: with the ring after a key, without after a pointer. */
export function focusAfterClose(element: HTMLElement): void {
  element.focus(closedByKeyboard ? keyboardFocus : pointerFocus);
}

function nextIndex(at: number, count: number, backwards: boolean): number {
  if (at < 0) return backwards ? count - 1 : 0;
  return (at + (backwards ? count - 1 : 1)) % count;
}

function dialogOver(modal: HTMLElement): boolean {
  return [...document.querySelectorAll('dialog[open]')].some((d) => !d.contains(modal));
}

/** Applied to the modal's dialog element: `{@attach trapFocus}`. */
export const trapFocus: Attachment<HTMLElement> = (modal) => {
  const active = document.activeElement;
  const opener = active instanceof HTMLElement && active !== document.body && !modal.contains(active) ? active : null;
  opener?.blur();

  const onPointerdown = () => {
    closedByKeyboard = false;
  };
  const onKeydown = (event: KeyboardEvent) => {
    closedByKeyboard = true;
    if (!isTab(event) || event.altKey || event.ctrlKey || event.metaKey) return;
    const current = document.activeElement;
    // Focus held by another layer over this one (the speed dialog can open
    // over the modal) is that layer's. So is a Tab from the body while a modal
    // dialog element is open over this one: the engine keeps Tab inside that
    // dialog, and the controls here are out of its reach.
    if (current && current !== document.body && !modal.contains(current)) return;
    if (dialogOver(modal)) return;
    event.preventDefault();
    const controls = tabbable(modal);
    if (controls.length === 0) return;
    const at = controls.indexOf(current as HTMLElement);
    controls[nextIndex(at, controls.length, event.shiftKey)].focus(keyboardFocus);
  };
  // Captured on the document: with nothing focused, the key goes to the body.
  document.addEventListener('keydown', onKeydown, true);
  document.addEventListener('pointerdown', onPointerdown, true);
  return () => {
    document.removeEventListener('keydown', onKeydown, true);
    document.removeEventListener('pointerdown', onPointerdown, true);
    if (opener?.isConnected) focusAfterClose(opener);
  };
};

// Whether an Enter key press in the message field belongs to an input method
// (the Enter that confirms a Japanese conversion) rather than to the field.
//
// The event's own `isComposing` is not enough in WebKit: it ends the
// composition (compositionend) before it delivers the key press that
// confirmed it, and that key press then arrives with `isComposing` false. Two
// things catch it: WebKit reports a key press that the input method handled
// with keyCode 229, and the flag set at compositionstart is cleared only by a
// zero-delay timer started at compositionend, so a key press delivered in the
// same turn as the end of the composition still counts as part of it.

/** The keyCode that browsers give a key press that an input method processed. */
export const IME_KEY_CODE = 229;

export class CompositionGuard {
  private composing = false;
  private clearing: ReturnType<typeof setTimeout> | undefined;

  start(): void {
    this.cancelClearing();
    this.composing = true;
  }

  end(): void {
    this.cancelClearing();
    this.clearing = setTimeout(() => {
      this.clearing = undefined;
      this.composing = false;
    }, 0);
  }

  owns(event: Pick<KeyboardEvent, 'isComposing' | 'keyCode'>): boolean {
    return this.composing || event.isComposing || event.keyCode === IME_KEY_CODE;
  }

  /** Drops a pending timer when the field goes away. */
  dispose(): void {
    this.cancelClearing();
  }

  private cancelClearing(): void {
    if (this.clearing !== undefined) clearTimeout(this.clearing);
    this.clearing = undefined;
  }
}

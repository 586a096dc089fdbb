// Text rules that the page must apply exactly as the native side does.

// The Unicode White_Space set. The native side trims and tests blank texts
// with this set; JavaScript's own trim() differs from it (it ignores U+0085
// and strips U+FEFF), and a control that looked ready would then send a text
// that the command refuses, or stay disabled for one it would take.
const BLANK = /^[\u0009-\u000D\u0020\u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]*$/u;

/** Empty or only white space. */
export function isBlank(text: string): boolean {
  return BLANK.test(text);
}

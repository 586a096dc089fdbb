// Keeps the records of one poll that did not change since the previous one.
//
// Every poll answers with fresh objects, also for the records that are exactly
// as before. Handing those to the view would make it recompute and redraw
// every row at every poll; handing it the previous object instead lets the
// unchanged rows stand, so that a poll that changes nothing changes no DOM and
// a poll that changes one record redraws only that record's row.

/** Equality of two JSON values: same kind, same keys, same values at every depth. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) return sameArray(a, b as unknown[]);
  return sameObject(a as Record<string, unknown>, b as Record<string, unknown>);
}

function sameArray(a: readonly unknown[], b: readonly unknown[]): boolean {
  return a.length === b.length && a.every((value, i) => sameJson(value, b[i]));
}

function sameObject(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.hasOwn(b, key) && sameJson(a[key], b[key]));
}

/** The previous value when the next one equals it, else the next one. */
export function reuseValue<T>(previous: T | undefined, next: T): T {
  return previous !== undefined && sameJson(previous, next) ? previous : next;
}

/** The previous list when it holds the very same records in the same order. */
export function reuseList<T>(previous: readonly T[] | undefined, next: T[]): T[] {
  if (previous === undefined || previous.length !== next.length) return next;
  return next.every((record, i) => record === previous[i]) ? (previous as T[]) : next;
}

/**
 * The next list, in its own order, with each record that equals the previous
 * record of the same key replaced by that previous record; the previous list
 * itself when nothing changed at all.
 */
export function reuseRecords<T>(previous: readonly T[] | undefined, next: T[], key: (record: T) => string | number): T[] {
  if (previous === undefined || previous.length === 0) return next;
  const byKey = new Map(previous.map((record) => [key(record), record]));
  const merged = next.map((record) => reuseValue(byKey.get(key(record)), record));
  return reuseList(previous, merged);
}

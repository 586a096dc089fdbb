// Keeps the records of one poll that did not change since the previous one.
//
// Every poll answers with fresh objects, also for the records that are exactly
// as before. Handing those to the view would make it recompute and redraw
// every row at every poll; handing it the previous object instead lets the
// unchanged rows stand, so that a poll that changes nothing changes no DOM and
// a poll that changes one record redraws only that record's row.

/**
 * Equality of two JSON values: same kind, same keys, same values at every
 * depth. Written as plain loops: it runs over every record of every poll.
 */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && sameArray(a, b);
  }
  return sameObject(a as Record<string, unknown>, b as Record<string, unknown>);
}

function sameArray(a: readonly unknown[], b: readonly unknown[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (!sameJson(a[i], b[i])) return false;
  return true;
}

// Parsed JSON objects have no inherited enumerable keys, so for-in sees exactly their own.
function sameObject(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  let keys = 0;
  for (const key in a) {
    if (!Object.hasOwn(b, key) || !sameJson(a[key], b[key])) return false;
    keys += 1;
  }
  for (const key in b) if (Object.hasOwn(b, key)) keys -= 1;
  return keys === 0;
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
 * A lookup of the previous records by key. The lists of two polls are nearly
 * always in the same order, so the record at the same place is tried first
 * and the map of all keys is only built when that fails.
 */
export function previousByKey<T>(previous: readonly T[], key: (record: T) => string | number) {
  let byKey: Map<string | number, T> | undefined;
  return (wanted: string | number, index: number): T | undefined => {
    const same = previous[index];
    if (same !== undefined && key(same) === wanted) return same;
    byKey ??= new Map(previous.map((record) => [key(record), record]));
    return byKey.get(wanted);
  };
}

/**
 * The next list, in its own order, with each record that equals the previous
 * record of the same key replaced by that previous record; the previous list
 * itself when nothing changed at all.
 */
export function reuseRecords<T>(previous: readonly T[] | undefined, next: T[], key: (record: T) => string | number): T[] {
  if (previous === undefined || previous.length === 0) return next;
  const find = previousByKey(previous, key);
  const merged = next.map((record, i) => reuseValue(find(key(record), i), record));
  return reuseList(previous, merged);
}

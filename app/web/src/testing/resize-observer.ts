// jsdom lays nothing out, so no box ever changes size by itself. A test that
// gives an element measures of its own reports the change with `reportResize`,
// as the engine does once it has laid the element out.

const observers = new Set<ReportedResizeObserver>();

export class ReportedResizeObserver implements ResizeObserver {
  readonly #targets = new Set<Element>();

  constructor(private readonly callback: ResizeObserverCallback) {}

  observe(target: Element): void {
    this.#targets.add(target);
    observers.add(this);
  }

  unobserve(target: Element): void {
    this.#targets.delete(target);
  }

  disconnect(): void {
    this.#targets.clear();
    observers.delete(this);
  }

  report(target: Element): void {
    if (this.#targets.has(target)) this.callback([{ target } as ResizeObserverEntry], this);
  }
}

/** Tells every observer of `target` that its size changed. */
export function reportResize(target: Element): void {
  for (const observer of observers) observer.report(target);
}

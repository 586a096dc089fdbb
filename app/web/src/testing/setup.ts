// What the component tests need of the engine and jsdom lacks. jsdom lays
// nothing out, so no box ever changes size: the observer never reports.
class StillResizeObserver implements ResizeObserver {
  observe(): void {}
  unobserve(): void {}
  disconnect(): void {}
}

globalThis.ResizeObserver ??= StillResizeObserver;

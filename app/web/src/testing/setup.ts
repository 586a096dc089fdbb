// What the component tests need of the engine and jsdom lacks.
import { ReportedResizeObserver } from './resize-observer';

globalThis.ResizeObserver ??= ReportedResizeObserver;

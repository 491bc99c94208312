import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetPageLeavingForTests } from '../../src/lib/storage.js';

afterEach(() => {
  cleanup();
  resetPageLeavingForTests();
  localStorage.clear();
  sessionStorage.clear();
});

// jsdom has no layout engine: charts only need the observer to exist.
if (typeof globalThis.ResizeObserver === 'undefined') {
  globalThis.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

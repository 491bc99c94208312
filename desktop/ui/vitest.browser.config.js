import { defineConfig } from 'vitest/config';

// Browser tests: start the backend program (or its recorded double), drive
// Debian's Chromium through playwright-core and check what the analyst sees.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.js'],
    testTimeout: 600_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    sequence: { concurrent: false },
  },
});

#!/usr/bin/env node
// Runs every front-end test (unit, then browser) without interaction and
// writes JUnit XML files into $KV_TEST_RESULTS (default: ./test-results).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const results = path.resolve(process.env.KV_TEST_RESULTS || 'test-results');
fs.mkdirSync(path.join(results, 'artifacts'), { recursive: true });
const env = { ...process.env, KV_TEST_RESULTS: results, CI: process.env.CI || 'true' };
const vitest = path.join('node_modules', 'vitest', 'vitest.mjs');

const suites = [
  { name: 'unit', config: 'vitest.config.js', xml: 'ui-unit.xml' },
  { name: 'browser', config: 'vitest.browser.config.js', xml: 'ui-browser.xml' },
];

// With KV_REAL_BACKEND_CMD set (the project's test runner sets it to the built desktop program),
// the workspace, settings, report, live-view and results-truth flows run a second time against the real program.
if (process.env.KV_REAL_BACKEND_CMD) {
  suites.push({
    name: 'browser (real program)',
    config: 'vitest.browser.config.js',
    xml: 'ui-browser-program.xml',
    files: ['tests/browser/workspace.test.js', 'tests/browser/settings-report.test.js', 'tests/browser/live.test.js', 'tests/browser/results-truth.test.js'],
    env: { KV_BACKEND_CMD: process.env.KV_REAL_BACKEND_CMD },
  });
}

let failed = false;
for (const s of suites) {
  const r = spawnSync(
    process.execPath,
    [vitest, 'run', ...(s.files || []), '--config', s.config, '--reporter=default', '--reporter=junit', `--outputFile.junit=${path.join(results, s.xml)}`],
    { stdio: 'inherit', env: { ...env, ...(s.env || {}) } },
  );
  if (r.status !== 0) {
    console.error(`${s.name} tests failed (exit ${r.status ?? r.signal})`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);

#!/usr/bin/env node
// Benchmark of the live analysis loop against the built desktop program:
// Chromium's fake camera plays the face clip of the browser tests (at 640 x 360), the live
// view analyses it for a while, and the rate of answered process_live_frame
// calls is printed beside the program's own rate on the same frames when
// they are sent back to back over the loopback transport, without a page.
//
//   npm run bench:live
//
// Environment:
//   KV_BACKEND_CMD     program command (default: ../../build/bin/ombrix_desktop_data_analyser --serve,
//                      or $KV_BUILD_DIR/bin/ombrix_desktop_data_analyser --serve)
//   KV_BENCH_SECONDS   length of each measurement (default 20)
//   KV_TEST_RESULTS    when set, the lines also go to artifacts/live-bench.txt there
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { cleanUp, homeEnv, launchCameraBrowser, makeFaceY4m, signUpAndOpenLiveView, startBackend, uiRoot } from '../tests/browser/harness.mjs';

const seconds = Number(process.env.KV_BENCH_SECONDS || 20);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

if (!process.env.KV_BACKEND_CMD) {
  const build = process.env.KV_BUILD_DIR || path.resolve(uiRoot, '..', '..', 'build');
  const program = path.join(build, 'bin', 'ombrix_desktop_data_analyser');
  if (!fs.existsSync(program)) {
    console.error(`${program} not found: build the desktop program first or set KV_BACKEND_CMD`);
    process.exit(2);
  }
  process.env.KV_BACKEND_CMD = `"${program}" --serve`;
}

function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  const mean = s.reduce((a, b) => a + b, 0) / (s.length || 1);
  const p95 = s[Math.min(s.length - 1, Math.ceil(0.95 * s.length) - 1)] ?? 0;
  return { mean, p95, n: s.length };
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-bench-live-'));
let backend;
let browser;
try {
  // A 16:9 camera, as a 1280 x 720 one arrives in the 640-wide capture: 640 x 360 frames.
  const { clip } = makeFaceY4m(work, 'camera.y4m', 2, { width: 640, height: 360 });
  backend = await startBackend(homeEnv(work));
  browser = await launchCameraBrowser(clip, backend.origin);
  const page = await browser.newPage();
  let answered = 0;
  page.on('response', async (response) => {
    if (!new URL(response.url()).pathname.endsWith('/invoke/process_live_frame')) return;
    try {
      if ((await response.json()).ok) answered++;
    } catch {
      // page gone
    }
  });

  // A local account, then the live view.
  const password = 'bench password';
  await page.goto(backend.url);
  await page.waitForURL(/\/login$/);
  await signUpAndOpenLiveView(page, 'bench@example.com', password, { setupTimeout: 30_000 });
  await page.locator('[data-testid=face-status]', { hasText: 'VALID' }).waitFor({ timeout: 60_000 });
  await sleep(2000); // warm-up

  // The live loop, as the page runs it; a sample of its frames is kept.
  await page.evaluate(() => performance.clearMeasures('process_live_frame'));
  const frames = [];
  const start = answered;
  const t0 = performance.now();
  while (performance.now() - t0 < seconds * 1000) {
    await sleep(500);
    frames.push(await page.evaluate(() => document.querySelector('[data-testid=capture-canvas]').toDataURL('image/jpeg', 0.4).split(',')[1]));
  }
  const loopFps = ((answered - start) * 1000) / (performance.now() - t0);
  const trips = summary(await page.evaluate(() => performance.getEntriesByName('process_live_frame', 'measure').map((e) => e.duration)));
  await page.goto('about:blank'); // leaving the view ends its loop
  await sleep(500);

  // The same frames, back to back, straight to the program.
  const call = async (frame) => {
    const r = await fetch(`${backend.origin}/invoke/process_live_frame`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${backend.token}` },
      body: JSON.stringify({ frame }),
    });
    const body = await r.json();
    if (!body.ok) throw new Error(`process_live_frame failed: ${body.error ?? JSON.stringify(body)}`);
  };
  const direct = [];
  const t1 = performance.now();
  for (let i = 0; performance.now() - t1 < seconds * 1000; i++) {
    const s = performance.now();
    await call(frames[i % frames.length]);
    direct.push(performance.now() - s);
  }
  const directFps = (direct.length * 1000) / (performance.now() - t1);
  const d = summary(direct);

  const lines = [
    `live_loop_fps: ${loopFps.toFixed(1)} fps`,
    `process_live_frame_direct_fps: ${directFps.toFixed(1)} fps`,
    `live_frame_roundtrip_ms: mean ${trips.mean.toFixed(1)} p95 ${trips.p95.toFixed(1)} (${trips.n} frames)`,
    `process_live_frame_direct_ms: mean ${d.mean.toFixed(1)} p95 ${d.p95.toFixed(1)} (${d.n} frames)`,
  ];
  console.log(lines.join('\n'));
  if (process.env.KV_TEST_RESULTS) {
    const dir = path.join(path.resolve(process.env.KV_TEST_RESULTS), 'artifacts');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'live-bench.txt'), lines.join('\n') + '\n');
  }
} finally {
  await cleanUp({ browser, backend, work });
}

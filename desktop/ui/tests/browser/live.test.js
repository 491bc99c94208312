// Drives the live analysis view in Debian's Chromium with a fake camera fed
// from a face clip, against the backend program ($KV_BACKEND_CMD, by default
// the recorded double): the view becomes ready, frames are analysed and drawn
// over, and a recording writes its results file and opens the session report.
// Prints the per-frame round trip of process_live_frame and the live loop's
// analysed frames per second.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, makeFaceY4m, resultsDir, startBackend, stopBackend } from './harness.mjs';

const EMAIL = 'live@example.com';
const PASSWORD = 'correct horse';

let work;
let backend;
let browser;
let page;
const pageErrors = [];
const consoleLines = [];

const traffic = []; // { cmd, args, ok, value } of every command the page sent

function calls(cmd) {
  return traffic.filter((c) => !cmd || c.cmd === cmd);
}

function watchCommands(p) {
  p.on('response', async (response) => {
    const url = new URL(response.url());
    if (!url.pathname.startsWith('/invoke/')) return;
    const entry = { cmd: decodeURIComponent(url.pathname.slice('/invoke/'.length)), args: null, ok: false, value: null };
    try {
      entry.args = JSON.parse(response.request().postData() || '{}');
      const body = await response.json();
      entry.ok = !!body.ok;
      entry.value = body.value ?? null;
    } catch {
      // not a command answer
    }
    traffic.push(entry);
  });
}

beforeAll(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-ui-live-'));
  const clip = makeFaceY4m(work);
  const home = path.join(work, 'home');
  fs.mkdirSync(home, { recursive: true });
  backend = await startBackend({
    KV_FAKE_STATE_DIR: path.join(work, 'appdata'),
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
  });
  browser = await launchBrowser({
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-video-capture=${clip}`],
  });
  await browser.context.grantPermissions(['camera', 'microphone'], { origin: backend.origin });
  page = await browser.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => consoleLines.push(m.text()));
  watchCommands(page);
});

afterAll(async () => {
  await browser?.close();
  await stopBackend(backend);
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

/** Whether the overlay has a pixel close to the colour within r pixels of (x, y). */
async function overlayHasColour(x, y, r, rgb) {
  return page.getByTestId('live-overlay').evaluate(
    (c, [px, py, pr, want]) => {
      const x0 = Math.max(0, Math.round(px - pr));
      const y0 = Math.max(0, Math.round(py - pr));
      const d = c.getContext('2d').getImageData(x0, y0, 2 * pr + 1, 2 * pr + 1).data;
      for (let i = 0; i < d.length; i += 4) {
        if (d[i + 3] > 200 && Math.abs(d[i] - want[0]) < 40 && Math.abs(d[i + 1] - want[1]) < 40 && Math.abs(d[i + 2] - want[2]) < 40) return true;
      }
      return false;
    },
    [x, y, r, rgb],
  );
}

describe.sequential('live analysis in the browser', () => {
  it('signs in and opens the live view, which becomes ready', async () => {
    await page.goto(backend.url);
    await page.waitForURL(/\/login$/);
    await page.getByText('New Account Activation').click();
    await page.getByPlaceholder('analyst@example.com').fill(EMAIL);
    await page.getByPlaceholder('••••••••').fill(PASSWORD);
    await page.getByText('Encrypt & Save Profile').click();
    await page.getByText('Setup Complete').waitFor({ timeout: 10_000 });
    await page.getByText('Go to Login').click();
    await page.waitForURL(/\/login$/);
    await page.getByPlaceholder('Password').fill(PASSWORD);
    await page.getByText('Login to System').click();
    await page.waitForURL(/\/analysis$/);
    await page.getByText('Live Analysis', { exact: true }).first().click();
    await page.waitForURL(/\/liveAnalysis$/);
    await page.getByTestId('loading-overlay').waitFor({ state: 'detached', timeout: 30_000 });
    expect(consoleLines.some((l) => l.startsWith('Camera:'))).toBe(true);
    expect(calls('initialize_sdk').length).toBeGreaterThan(0);
  });

  it('analyses frames one at a time and draws the face box and landmarks', async () => {
    await expect.poll(() => page.getByTestId('face-status').textContent(), { timeout: 30_000 }).toBe('VALID');
    expect(Number(await page.getByTestId('face-count').textContent())).toBeGreaterThanOrEqual(1);
    const frames = calls('process_live_frame');
    expect(frames.length).toBeGreaterThan(0);
    expect(frames.every((c) => c.ok)).toBe(true);
    // The capture is 640 wide, 4:3 from the clip.
    expect(await page.getByTestId('live-overlay').evaluate((c) => [c.width, c.height])).toEqual([640, 480]);
    // The main face of the last answer: its box's left edge in the valid
    // colour and its first landmark drawn (a few pixels of tolerance for
    // antialiasing and for the face moving between answers).
    const answer = calls('process_live_frame').filter((c) => c.ok && c.value?.allFaces?.length).at(-1).value;
    const face = answer.allFaces.reduce((a, b) => (b.w > a.w ? b : a));
    await expect.poll(() => overlayHasColour(face.x, face.y + face.h / 2, 3, [0x58, 0xbe, 0xe6])).toBe(true);
    const mark = answer.landmarks.find((p) => p.x > 0 || p.y > 0);
    expect(await overlayHasColour(mark.x, mark.y, 3, [0x58, 0xbe, 0xe6])).toBe(true);
    // The picture itself is drawn (after the two-frame lag).
    const lit = await page.getByTestId('live-canvas').evaluate((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 30) n++;
      return n;
    });
    expect(lit).toBeGreaterThan(1000);
    await page.getByTestId('live-analysis-view').screenshot({ path: path.join(resultsDir(), 'artifacts', 'live-view.png') });
  });

  it('measures the round trip of process_live_frame and the live loop rate', async () => {
    const samples = await page.evaluate(async () => {
      const jpeg = document.querySelector('[data-testid=capture-canvas]').toDataURL('image/jpeg', 0.4).split(',')[1];
      const token = sessionStorage.getItem('kv_transport_token');
      const out = [];
      for (let i = 0; i < 20; i++) {
        const t0 = performance.now();
        await fetch('/invoke/process_live_frame', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
          body: JSON.stringify({ frame: jpeg }),
        }).then((r) => r.json());
        out.push(performance.now() - t0);
      }
      return out;
    });
    samples.sort((a, b) => a - b);
    const median = samples[Math.floor(samples.length / 2)];
    const before = calls('process_live_frame').length;
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, 3000));
    const rate = ((calls('process_live_frame').length - before) * 1000) / (Date.now() - t0);
    const lines = [`live_frame_round_trip_median: ${median.toFixed(1)} ms`, `live_loop_frames_analysed: ${rate.toFixed(1)} frames/s`];
    console.log(lines.join('\n'));
    fs.writeFileSync(path.join(resultsDir(), 'artifacts', 'live-benchmark.txt'), lines.join('\n') + '\n');
    expect(rate).toBeGreaterThan(0);
  });

  it('records a session and opens its report after stopping', async () => {
    const button = page.getByTestId('record-button');
    await button.click();
    await expect.poll(() => button.textContent(), { timeout: 30_000 }).toContain('Stop');
    await new Promise((r) => setTimeout(r, 1500));
    await button.click();
    await expect.poll(() => button.textContent(), { timeout: 30_000 }).toContain('Start');
    await expect.poll(() => calls('open_report_window').length, { timeout: 10_000 }).toBe(1);
    const open = calls('open_report_window')[0].args;
    expect(path.basename(open.path)).toMatch(/^live_session_.*\.csv$/);
    expect(open.durationSecs).toBeGreaterThan(1);
    const rows = fs.readFileSync(open.path, 'utf8').trim().split('\n');
    expect(rows.length).toBeGreaterThan(1);
    const snaps = calls('save_face_snapshot').map((c) => c.args.filename);
    expect(snaps).toContain('session_overview');
    expect(snaps.some((n) => n.startsWith(path.basename(open.path, '.csv') + '_face_'))).toBe(true);
    const report = await browser.context.newPage();
    report.on('pageerror', (e) => pageErrors.push(String(e)));
    await report.goto(`${backend.origin}/report?token=${backend.token}&label=report`);
    await report.getByText('Session Report', { exact: true }).waitFor({ timeout: 30_000 });
    await report.close();
    expect(pageErrors).toEqual([]);
  });
});

// Drives the front-end in Debian's Chromium against the backend program
// ($KV_BACKEND_CMD, by default the recorded double): sign-up, sign-in, video
// analysis, charts and subject statistics drawn from the results file, splice,
// batch and sign-out.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { acceptDialog, cleanUp, homeEnv, launchBrowser, makeFaceVideo, overlayPixels, resultsDir, startBackend, usingFakeBackend } from './harness.mjs';
import { analyseResults, parseResultsCsv } from '../../src/lib/results.js';
import { reportSummary } from '../../src/lib/summary.js';
import { subjectLabel } from '../../src/lib/subjects.js';

const EMAIL = 'analyst@example.com';
const PASSWORD = 'correct horse';

let work;
let video;
let backend;
let browser;
let page;
let callLog;
const pageErrors = [];

function calls() {
  if (!callLog || !fs.existsSync(callLog)) return [];
  return fs
    .readFileSync(callLog, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));
}

async function metric(testId) {
  return (await page.getByTestId(testId).locator('[data-role=value]').textContent()).trim();
}

beforeAll(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-ui-browser-'));
  video = makeFaceVideo(work, 'subject.mp4');
  const second = path.join(work, 'subject-b.mp4');
  fs.copyFileSync(video, second);
  callLog = path.join(work, 'calls.jsonl');
  backend = await startBackend({
    KV_FAKE_STATE_DIR: path.join(work, 'appdata'),
    KV_FAKE_LOG: callLog,
    KV_FAKE_ANALYSIS_MS: '1500',
    KV_DIALOG_OPEN_FILE: video,
    KV_DIALOG_OPEN_FILES: [video, second].join(path.delimiter),
    KV_DIALOG_SAVE_FILE: path.join(work, 'saved.csv'),
    ...homeEnv(work, { downloads: true }),
  });
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
});

afterAll(() => cleanUp({ browser, backend, work }));

describe.sequential('desktop analyser in the browser', () => {
  it('opens at the sign-in view and takes the token out of the address', async () => {
    await page.goto(backend.url);
    await page.waitForURL(/\/login$/);
    expect(page.url()).not.toContain('token=');
    await page.getByText('Login to System').waitFor();
    expect(await page.getByTestId('login-version').textContent()).toMatch(/^VER: \S+/);
  });

  it('signing in without an account points to setup', async () => {
    await page.getByPlaceholder('Email Address').fill(EMAIL);
    await page.getByPlaceholder('Password').fill(PASSWORD);
    await page.getByText('Login to System').click();
    expect(await page.getByRole('alert').textContent()).toBe('No account found with this email. Please go to Setup.');
  });

  it('sets up an account', async () => {
    await page.getByText('New Account Activation').click();
    await page.waitForURL(/\/setup$/);
    await page.getByPlaceholder('analyst@example.com').fill(EMAIL);
    await page.getByPlaceholder('••••••••').fill(PASSWORD);
    await page.getByText('Encrypt & Save Profile').click();
    await page.getByText('Setup Complete').waitFor({ timeout: 10_000 });
    await page.getByText('Go to Login').click();
    await page.waitForURL(/\/login$/);
    await expect.poll(() => page.getByPlaceholder('Email Address').inputValue()).toBe(EMAIL);
  });

  it('a second account with the same email is refused', async () => {
    await page.getByText('New Account Activation').click();
    await page.getByPlaceholder('analyst@example.com').fill(EMAIL);
    await page.getByPlaceholder('••••••••').fill('other');
    const text = await acceptDialog(page, () => page.getByText('Encrypt & Save Profile').click());
    expect(text).toBe('An account with this email already exists.');
    await page.getByText('Encrypt & Save Profile').waitFor();
    await page.getByText('Cancel').click();
    await page.waitForURL(/\/login$/);
  });

  it('a wrong password is refused', async () => {
    await expect.poll(() => page.getByPlaceholder('Email Address').inputValue()).toBe(EMAIL);
    await page.getByPlaceholder('Password').fill('wrong');
    await page.getByText('Login to System').click();
    await expect.poll(() => page.getByRole('alert').textContent()).toBe('Invalid password.');
  });

  it('signs in to the analysis workspace', async () => {
    await page.getByPlaceholder('Password').fill(PASSWORD);
    await page.getByText('Login to System').click();
    await page.waitForURL(/\/analysis$/);
    await page.getByText('Single File').waitFor();
    await expect.poll(() => page.getByTestId('sidebar-version').textContent()).toMatch(/^V\S+-STABLE$/);
    expect(await page.locator('a[aria-current="page"]').getAttribute('href')).toBe('/analysis');
  });

  it('analyses a face video and draws charts and subject statistics from the results file', async () => {
    await page.getByText('Single File').click();
    await page.getByTestId('processing-overlay').waitFor({ timeout: 20_000 });
    await page.getByTestId('chart-emotions').waitFor({ timeout: 300_000 });
    await expect.poll(() => page.getByTestId('processing-overlay').count(), { timeout: 10_000 }).toBe(0);
    expect(await page.getByTestId('file-name').textContent()).toBe('subject.mp4');

    // The results file the backend wrote, read the same way the view reads it.
    await expect.poll(() => page.evaluate(() => sessionStorage.getItem('ombrix_raw_csv_path')), { timeout: 10_000 }).toBeTruthy();
    const csvPath = await page.evaluate(() => sessionStorage.getItem('ombrix_raw_csv_path'));
    const { rows } = parseResultsCsv(fs.readFileSync(csvPath, 'utf8'));
    const duration = await page.evaluate(() => JSON.parse(sessionStorage.getItem('ombrix_stats')).duration);
    const expected = analyseResults(rows, { videoDuration: duration, nativeWidth: 640 });
    expect(expected.subjects.length).toBeGreaterThan(0);
    const s = expected.stats;

    const options = await page.locator('#subject-select option').allTextContents();
    expect(options).toEqual(expected.subjects.map((id) => subjectLabel(id, expected.subjects)));
    expect(await metric('metric-frames')).toBe(String(s.frameCount));
    expect(await metric('metric-face-validity')).toBe(`${s.faceValidity.toFixed(1)}%`);
    expect(await metric('metric-gaze')).toBe(`${s.gazeValidity.toFixed(1)}%`);
    expect(await metric('metric-reliability')).toBe(`${s.reliability.toFixed(1)}%`);
    expect(await metric('metric-positive')).toBe(String(s.positiveTransitions));
    expect(await metric('metric-negative')).toBe(String(s.negativeTransitions));
    expect(await metric('metric-shift-rate')).toBe(`${s.volatility.toFixed(2)}%`);
    const summary = await page.getByTestId('summary-text').textContent();
    expect(summary).toContain(reportSummary(s).overview);
    expect(summary).toContain(reportSummary(s).conclusion);

    // One drawn line per emotion and one each for valence and arousal.
    expect(await page.getByTestId('chart-emotions').locator('.recharts-line-curve').count()).toBe(8);
    expect(await page.getByTestId('chart-va').locator('.recharts-line-curve').count()).toBe(2);
    const d = await page.getByTestId('chart-va').locator('.recharts-line-curve').first().getAttribute('d');
    expect(d.length).toBeGreaterThan(50);
    const bars = await page.getByTestId('emotional-distribution').locator('[data-emotion]').count();
    expect(bars).toBe(Object.values(s.emotionShares).filter((v) => v > 0).length);

    // The face overlay is drawn over the video.
    await page.waitForFunction(() => document.querySelector('video')?.readyState >= 1, null, { timeout: 10_000 });
    await page.evaluate(() => {
      document.querySelector('video').currentTime = 1;
    });
    await expect.poll(() => overlayPixels(page), { timeout: 10_000 }).toBeGreaterThan(100);

    // The workspace scrolls inside the layout: grow the window to show all of it.
    const viewport = page.viewportSize();
    const height = await page.evaluate(() => document.querySelector('[data-testid=analysis-workspace]').scrollHeight);
    await page.setViewportSize({ width: viewport.width, height: Math.min(4000, Math.max(viewport.height, height + 40)) });
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(resultsDir(), 'artifacts', 'ui-workspace.png') });
    await page.setViewportSize(viewport);

    if (usingFakeBackend()) {
      const names = calls().map((c) => c.cmd);
      expect(names.filter((n) => n === 'initialize_sdk')).toHaveLength(1);
      expect(calls().find((c) => c.cmd === 'prepare_analysis').args).toEqual({ fps: 30, outputName: 'analysis_subject', customDir: null });
      expect(names).not.toContain('delete_file');
    }
  });

  it('keeps the results when the view is left and shown again', async () => {
    await page.getByRole('link', { name: 'System Settings' }).click();
    await page.getByTestId('settings-view').waitFor();
    await page.getByRole('link', { name: 'Analysis Workspace' }).click();
    await page.getByTestId('chart-emotions').waitFor();
    await expect.poll(() => page.getByText('Syncing overlay...').count(), { timeout: 20_000 }).toBe(0);
    expect(await page.getByTestId('file-name').textContent()).toBe('subject.mp4');
    expect(await page.locator('#subject-select option').count()).toBeGreaterThan(0);
    if (usingFakeBackend()) expect(calls().filter((c) => c.cmd === 'abort_sdk_processing').length).toBeGreaterThan(0);
  });

  it('splices a time range of the results into its own CSV', async () => {
    await page.getByText('Splicing Tool').click();
    const track = page.getByTestId('splice-track');
    const box = await track.boundingBox();
    await track.click({ position: { x: box.width * 0.5, y: box.height / 2 } });
    await track.click({ position: { x: box.width * 0.25, y: box.height / 2 } });
    expect(await page.getByTestId('splice-selector').textContent()).toMatch(/\d+\.\ds selected · \d+ frames/);
    const text = await acceptDialog(page, () => page.getByTestId('splice-selector').getByText('Export CSV').click());
    expect(text).toMatch(/^Splice saved: \d+ frames \(\d+\.\ds\)$/);
    await expect.poll(() => page.getByTestId('splice-selector').count()).toBe(0);
    if (usingFakeBackend()) {
      const { rows, fields } = parseResultsCsv(fs.readFileSync(path.join(work, 'saved.csv'), 'utf8'));
      expect(fields).toContain('Face ID Current');
      expect(rows.length).toBe(Number(/Splice saved: (\d+)/.exec(text)[1]));
      const saved = calls().find((c) => c.cmd === 'save_spliced_csv');
      expect(saved.args.suggestedName).toMatch(/^splice_\d+\.\ds_to_\d+\.\ds\.csv$/);
    }
  });

  it('analyses the 15-fps copy when the processing mode asks for it', async () => {
    await page.evaluate(() => localStorage.setItem('processing_fps_mode', 'base15'));
    await page.getByTitle('Reset Workspace').click();
    await page.getByText('Single File').click();
    await page.getByTestId('chart-emotions').waitFor({ timeout: 300_000 });
    await expect.poll(() => page.evaluate(() => sessionStorage.getItem('ombrix_analyzed_at_reduced_fps')), { timeout: 10_000 }).toBe('1');
    if (usingFakeBackend()) {
      const all = calls();
      const copy = all.filter((c) => c.cmd === 'reencode_video_fps').at(-1).value;
      expect(all.filter((c) => c.cmd === 'prepare_analysis').at(-1).args.fps).toBe(15);
      expect(all.filter((c) => c.cmd === 'run_video_analysis').at(-1).args.videoPath).toBe(copy);
      expect(all.filter((c) => c.cmd === 'delete_file').map((c) => c.args.path)).toEqual([copy]);
    }
    await page.evaluate(() => localStorage.removeItem('processing_fps_mode'));
  });

  it('processes a batch into an export folder', async () => {
    await page.getByTitle('Reset Workspace').click();
    await page.getByText('Bulk Process').click();
    const dialog = page.getByRole('dialog', { name: 'Batch Complete' });
    await dialog.waitFor({ timeout: 600_000 });
    expect(await dialog.textContent()).toContain('2 of 2 files processed');
    expect(await dialog.textContent()).toContain('Visualiser_Exports_');
    await dialog.getByRole('button', { name: 'Done' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
  });

  it('logs out, and the workspace then needs a new sign-in', async () => {
    await page.getByText('Log Out').click();
    await page.waitForURL(/\/login$/);
    expect(await page.evaluate(() => localStorage.getItem('ombrix_is_logged_in'))).toBeNull();
    expect(await page.evaluate(() => sessionStorage.getItem('ombrix_stats'))).toBeNull();
    await page.goto(new URL('/analysis', backend.origin).href);
    await page.waitForURL(/\/login$/);
    // the kept token still reaches the backend after the reloads
    await page.getByPlaceholder('Password').fill(PASSWORD);
    await page.getByPlaceholder('Email Address').fill(EMAIL);
    await page.getByText('Login to System').click();
    await page.waitForURL(/\/analysis$/);
    expect(pageErrors).toEqual([]);
  });
});

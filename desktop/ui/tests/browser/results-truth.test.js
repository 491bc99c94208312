// What the workspace and the session report say about a results file, in
// Debian's Chromium against the backend program ($KV_BACKEND_CMD, by default
// the recorded double), through the loopback transport:
//
// - a results file with a known warm-up, a lost stretch and two faces without
//   an identity (tests/fixtures truthSessionRows, written at test time): the
//   charts leave gaps where rows carry no measurement, the statistics are
//   those of the measured rows (worked out by hand in the table below), the
//   two unidentified faces are two subjects, the emotional distribution adds
//   up to 100 and says what it counts, and both views print every panel over
//   several pages (the session report's last page is kept as a PNG);
// - a one-file "Bulk Process" run of a real video of two people (made with
//   FFmpeg from dlib's example photographs: one whose face gets an identity,
//   one upscaled so that it never passes the image-quality check), whose
//   overlay follows the file's progress and never shows two states at once;
//   the workspace on that video is kept as a screenshot;
// - sign-in compares the typed email exactly, a page without the access token
//   says so, and the live view without a camera shows its failure state with
//   a way back.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { cleanUp, homeEnv, invokeFromPage, launchBrowser, overlayPixels, resultsDir, startBackend, usingFakeBackend } from './harness.mjs';
import { buildResultsCsv, truthSessionRows } from '../fixtures/results-csv.mjs';

const EMAIL = 'truth@example.com';
const PASSWORD = 'correct horse';
const DLIB_FACES = '/usr/share/doc/libdlib19.1/examples/faces';

// The results file's figures, worked out by hand (see truthSessionRows):
// identity 1 has 300 rows (frames 1-300), a face in 270 (30 lost), measured
// affect and emotion zones in 240 (30 warm-up frames, 30 lost). Valence
// 120 x 0.6 + 60 x -0.3 + 60 x 0.3 = 72 over 240 = 0.30. Transitions over the
// measured rows: 0.6 -> -0.3 (down), -0.3 -> 0.3 (up); arousal 0.4 -> 0.8 is
// the one spike. Mood shift rate 2 / 240 = 0.83 %. Shares of the 240 frames:
// Happy 120, Angry 60, Neutral 60. Gaze measured in 240 of 300 rows, visibility
// 0.9 in 270 of 300. Counting every row instead gives an average valence of
// 0.24, 2 upturns (warm-up 0 -> 0.6), 2 spikes, a rate of 1.00 % and shares
// that do not add up to 100.
const WORKSPACE = {
  options: ['Subject ID: 1', 'Unidentified face 1 (track -2)', 'Unidentified face 2 (track -3)'],
  metrics: [
    ['metric-frames', '300'],
    ['metric-face-validity', '90.0%'],
    ['metric-gaze', '80.0%'],
    ['metric-reliability', '81.0%'],
    ['metric-positive', '1'],
    ['metric-negative', '1'],
    ['metric-shift-rate', '0.83%'],
  ],
  summary: [
    '1 positive shifts and 1 negative shifts',
    'with 1 arousal spikes identified',
    'Note: 30 frames were dropped due to occlusion.',
    'The analysis indicates a positive trend. The subject remained primarily in a happy state, with a total mood shift rate of 0.8%.',
  ],
  tiles: ['0.30', 'HAPPY', '2'],
  shares: [
    ['happy', '50.0%'],
    ['angry', '25.0%'],
    ['neutral', '25.0%'],
  ],
  frames: 240,
  // Unidentified faces: 100 and 80 rows, all blurry / half blurry, half too dark.
  unidentified: [
    ['-2', '100', '(blurry in 100 %)'],
    ['-3', '80', '(blurry in 50 %, too dark in 50 %)'],
  ],
};
// The session report of the same file: volatility (0.9 + 0.4) + (0.6 + 0.7) =
// 2.6 over 240 measured rows = 1.1 %; yaw 40 in 60 of the rows with a face.
const REPORT = { positive: '1', negative: '1', volatility: '1.1%', yaw: '60', glows: 240 };

let work;
let truthCsv;
let twoPeople;
let backend;
let browser;
let page;
const pageErrors = [];

/** Calls a backend command from the page with the run's token. */
const call = (p, cmd, args = {}) => invokeFromPage(p, backend, cmd, args);

/**
 * A 6-second 1280 x 720 video of two people side by side: the right-hand man
 * of 2008_002506.jpg near his photo's size (his face gets an identity), and
 * the right-hand man of 2008_001322.jpg upscaled about 2.6 times (his face
 * never passes the image-quality check).
 */
function makeTwoPeopleVideo(dir) {
  const out = path.join(dir, 'two-people.mp4');
  const a = path.join(DLIB_FACES, '2008_002506.jpg');
  const b = path.join(DLIB_FACES, '2008_001322.jpg');
  for (const f of [a, b]) if (!fs.existsSync(f)) throw new Error(`${f} is missing (Debian package libdlib19.1)`);
  const graph =
    '[0:v]crop=182:375:318:0,scale=-2:720:flags=bicubic,pad=640:720:(ow-iw)/2:0[a];' +
    '[1:v]crop=200:275:300:100,scale=-2:720:flags=bicubic,pad=640:720:(ow-iw)/2:0[b];' +
    '[a][b]hstack=inputs=2,format=yuv420p';
  const r = spawnSync(
    'ffmpeg',
    [
      '-y',
      '-v',
      'error',
      '-loop',
      '1',
      '-framerate',
      '30',
      '-i',
      a,
      '-loop',
      '1',
      '-framerate',
      '30',
      '-i',
      b,
      '-t',
      '6',
      '-filter_complex',
      graph,
      '-r',
      '30',
      '-c:v',
      'libx264',
      '-preset',
      'ultrafast',
      '-crf',
      '18',
      '-movflags',
      '+faststart',
      out,
    ],
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
  return out;
}

/** Page count and text of a PDF (poppler-utils). */
function pdfText(file) {
  const info = spawnSync('pdfinfo', [file], { encoding: 'utf8' });
  expect(info.status, info.stderr).toBe(0);
  const pages = Number(/Pages:\s+(\d+)/.exec(info.stdout)[1]);
  // One line of words: labels in narrow cards wrap over several lines.
  const text = (first, last) => spawnSync('pdftotext', ['-f', String(first), '-l', String(last), file, '-'], { encoding: 'utf8' }).stdout.replace(/\s+/g, ' ');
  return { pages, all: text(1, pages), last: text(pages, pages) };
}

/**
 * Presses the view's print button with window.print recorded instead of
 * opening a dialog; once the view printed, writes what it printed as an A4
 * PDF (its own page size), reads the x-axis ticks of the given charts as
 * printed, and ends the printing. Answers { ticks, title }.
 */
async function printToPdf(p, button, file, chartIds) {
  await p.evaluate(() => {
    window.__printedAs = [];
    window.print = () => window.__printedAs.push(document.title);
  });
  await p.getByText(button, { exact: true }).click();
  await expect.poll(() => p.evaluate(() => window.__printedAs.length), { timeout: 10_000 }).toBe(1);
  const title = await p.evaluate(() => window.__printedAs[0]);
  const ticks = {};
  for (const id of chartIds) ticks[id] = await p.getByTestId(id).locator('.recharts-xAxis-tick-labels .recharts-cartesian-axis-tick-value').allTextContents();
  await p.pdf({ path: file, preferCSSPageSize: true, printBackground: true });
  await p.evaluate(() => window.dispatchEvent(new Event('afterprint')));
  return { ticks, title };
}

/** The pieces ("M" ... ) of a chart line as [first x, last x] pairs, and the x range of the plot. */
async function linePieces(p, chartId, name) {
  const d = await p.getByTestId(chartId).locator(`path.recharts-line-curve[name="${name}"]`).getAttribute('d');
  const pieces = d
    .split('M')
    .filter((s) => s.trim())
    .map((s) => {
      const n = s.match(/-?\d+(\.\d+)?(e-?\d+)?/g).map(Number);
      return [n[0], n[n.length - 2]];
    });
  const axis = p.getByTestId(chartId).locator('.recharts-xAxis line.recharts-cartesian-axis-line');
  const [x1, x2] = [Number(await axis.getAttribute('x1')), Number(await axis.getAttribute('x2'))];
  return { pieces, at: (x) => (x - x1) / (x2 - x1) };
}

async function metric(testId) {
  return (await page.getByTestId(testId).locator('[data-role=value]').textContent()).trim();
}

async function shares(p) {
  const out = [];
  for (const e of await p.getByTestId('emotional-distribution').locator('[data-emotion]').all()) {
    out.push([await e.getAttribute('data-emotion'), (await e.locator('[data-role=share]').textContent()).trim()]);
  }
  return out;
}

/** Seeks the video and waits until the faces are drawn over it. */
async function showVideoAt(t) {
  await page.waitForFunction(() => document.querySelector('video')?.readyState >= 1, null, { timeout: 20_000 });
  await page.evaluate((s) => {
    document.querySelector('video').currentTime = s;
  }, t);
  await expect.poll(() => overlayPixels(page), { timeout: 20_000 }).toBeGreaterThan(200);
}

/** The whole workspace (it scrolls inside the layout: the window grows to show all of it). */
async function fullScreenshot(name) {
  const viewport = page.viewportSize();
  const height = await page.evaluate(() => document.querySelector('[data-testid=analysis-workspace]').scrollHeight);
  await page.setViewportSize({ width: viewport.width, height: Math.min(4000, Math.max(viewport.height, height + 40)) });
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(resultsDir(), 'artifacts', name) });
  await page.setViewportSize(viewport);
}

beforeAll(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-ui-truth-'));
  truthCsv = path.join(work, 'known_session.csv');
  fs.writeFileSync(truthCsv, buildResultsCsv(truthSessionRows()));
  twoPeople = makeTwoPeopleVideo(work);
  backend = await startBackend({
    KV_FAKE_STATE_DIR: path.join(work, 'appdata'),
    KV_FAKE_ANALYSIS_MS: '5000',
    KV_DIALOG_OPEN_FILE: truthCsv,
    KV_DIALOG_OPEN_FILES: twoPeople,
    ...homeEnv(work, { downloads: true }),
  });
  // No camera: the live view's failure state is part of the run.
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
});

afterAll(() => cleanUp({ browser, backend, work }));

describe.sequential('the workspace, report and live view tell the truth about the data', () => {
  it('a page opened without the access token, or with a stale one, says which address to open', async () => {
    const bare = await browser.context.newPage();
    await bare.goto(`${backend.origin}/report`);
    const message = bare.getByTestId('access-message');
    await message.waitFor({ timeout: 20_000 });
    expect(await message.textContent()).toContain('?token=');
    expect(await bare.getByText('Low Reliability Session').count()).toBe(0);
    await bare.goto(`${backend.origin}/analysis?token=${'0'.repeat(64)}`);
    await expect.poll(() => bare.getByTestId('access-message').textContent(), { timeout: 20_000 }).toContain('did not accept this page');
    await bare.close();
  });

  it('sign-in compares the typed email exactly, without the browser checking or trimming it', async () => {
    await page.goto(backend.url);
    await page.waitForURL(/\/login$/);
    await page.getByPlaceholder('Email Address').fill('bob');
    await page.getByPlaceholder('Password').fill(PASSWORD);
    await page.getByText('Login to System').click();
    await expect.poll(() => page.getByRole('alert').textContent()).toBe('No account found with this email. Please go to Setup.');

    await page.getByText('New Account Activation').click();
    await page.getByPlaceholder('analyst@example.com').fill(EMAIL);
    await page.getByPlaceholder('••••••••').fill(PASSWORD);
    await page.getByText('Encrypt & Save Profile').click();
    await page.getByText('Setup Complete').waitFor({ timeout: 20_000 });
    await page.getByText('Go to Login').click();
    await page.waitForURL(/\/login$/);

    await page.getByPlaceholder('Email Address').fill(` ${EMAIL}`);
    await page.getByPlaceholder('Password').fill(PASSWORD);
    await page.getByText('Login to System').click();
    await expect.poll(() => page.getByRole('alert').textContent()).toBe('No account found with this email. Please go to Setup.');
    await page.getByPlaceholder('Email Address').fill(EMAIL);
    await page.getByText('Login to System').click();
    await page.waitForURL(/\/analysis$/);
  });

  it('shows the known results file: measured rows only, gaps in the charts, two unidentified faces, shares that add up', async () => {
    await page.getByText('Single File').click();
    await page.getByTestId('data-stream').waitFor({ timeout: 60_000 });
    expect(await page.locator('#subject-select option').allTextContents()).toEqual(WORKSPACE.options);
    for (const [id, value] of WORKSPACE.metrics) expect(await metric(id), id).toBe(value);
    const summary = page.getByTestId('report-summary');
    for (const text of WORKSPACE.summary) expect(await summary.textContent()).toContain(text);
    for (const tile of WORKSPACE.tiles) expect(await summary.locator('.font-bold', { hasText: new RegExp(`^${tile}$`) }).count(), tile).toBe(1);
    expect(await shares(page)).toEqual(WORKSPACE.shares);
    expect(await page.getByTestId('distribution-caption').textContent()).toContain(`Shares of the ${WORKSPACE.frames} frames with a valid emotion reading`);
    expect(await page.getByTestId('data-finding').count()).toBe(0);

    // Every line of both charts breaks where identity 1 was not measured: it
    // starts after the 30 warm-up frames (1-30 of 1-300) and leaves out the
    // lost frames 151-180.
    for (const [chart, names] of [
      ['chart-va', ['Valence', 'Arousal']],
      ['chart-emotions', ['Happy', 'Angry', 'Neutral', 'Horrified']],
    ]) {
      for (const name of names) {
        const { pieces, at } = await linePieces(page, chart, name);
        expect(pieces, `${chart} ${name}`).toHaveLength(2);
        expect(at(pieces[0][0])).toBeCloseTo(30 / 299, 2);
        expect(at(pieces[0][1])).toBeCloseTo(149 / 299, 2);
        expect(at(pieces[1][0])).toBeCloseTo(180 / 299, 2);
        expect(at(pieces[1][1])).toBeCloseTo(1, 2);
      }
    }

    for (const [key, frames, why] of WORKSPACE.unidentified) {
      await page.locator('#subject-select').selectOption(key);
      await expect.poll(() => metric('metric-frames')).toBe(frames);
      expect(await page.getByTestId('identity-note').textContent()).toContain(why);
      expect(await shares(page)).toEqual([['happy', '100.0%']]);
    }
    await page.locator('#subject-select').selectOption('1');
    await expect.poll(() => metric('metric-frames')).toBe('300');
  });

  it('prints every panel of the workspace over several pages, with the charts whole', async () => {
    const pdf = path.join(resultsDir(), 'artifacts', 'workspace-export.pdf');
    const { ticks, title } = await printToPdf(page, 'Export PDF', pdf, ['chart-emotions', 'chart-va']);
    expect(title).toBe('visualiser-session-report');
    const { pages, all, last } = pdfText(pdf);
    expect(pages).toBeGreaterThanOrEqual(2);
    // The last panel, the report summary, ends the last page.
    expect(last).toContain('Conclusion:');
    // (metric labels print in capitals)
    for (const heading of [
      'Emotional Analysis',
      'Valence & Arousal',
      'Subject Identity',
      'Emotion Map',
      'Emotional Distribution',
      'Positive Transitions',
      'Total Frames',
      'Report Summary',
    ]) {
      expect(all.toLowerCase(), heading).toContain(heading.toLowerCase());
    }
    // Charts drawn for the page: each keeps its time axis to the end (10 s).
    for (const [id, list] of Object.entries(ticks)) {
      expect(list.length, id).toBeGreaterThan(2);
      expect(Number.parseFloat(list.at(-1)), id).toBeGreaterThan(9);
      for (const t of list) expect(all, `${id} tick ${t}`).toContain(t);
    }
    expect(await page.title()).not.toBe('visualiser-session-report');
  });

  it('the session report of the same file: the same truths, printed over several pages', async () => {
    expect((await call(page, 'open_report_window', { path: truthCsv })).ok).toBe(true);
    // The address the program prints for the window carries the token.
    await expect.poll(() => /Window report opened: (\S+)/.exec(backend.output())?.[1], { timeout: 10_000 }).toContain(`token=${backend.token}`);
    const address = /Window report opened: (\S+)/.exec(backend.output())[1];
    const report = await browser.context.newPage();
    report.on('pageerror', (e) => pageErrors.push(String(e)));
    await report.goto(address);
    await report.getByText('Session Report', { exact: true }).waitFor({ timeout: 30_000 });
    expect(await report.getByTestId('subject-select').locator('option').allTextContents()).toEqual(WORKSPACE.options);
    const audit = report.getByTestId('transition-audit');
    expect(await audit.locator('[data-role=positive]').textContent()).toBe(REPORT.positive);
    expect(await audit.locator('[data-role=negative]').textContent()).toBe(REPORT.negative);
    expect(await audit.locator('[data-role=volatility]').textContent()).toBe(REPORT.volatility);
    expect(await report.getByTestId('pose-yaw').locator('[data-role=count]').textContent()).toBe(REPORT.yaw);
    expect(Number(await report.getByTestId('va-canvas').getAttribute('data-glows'))).toBe(REPORT.glows);
    expect(await report.getByTestId('low-reliability').count()).toBe(0);
    expect(await shares(report)).toEqual(WORKSPACE.shares);
    const { pieces } = await linePieces(report, 'affect-chart', 'Valence');
    expect(pieces).toHaveLength(2);

    const artifacts = path.join(resultsDir(), 'artifacts');
    const pdf = path.join(artifacts, 'session-report-known.pdf');
    const { ticks } = await printToPdf(report, 'Print / Export PDF', pdf, ['emotion-chart', 'affect-chart']);
    const { pages, all, last } = pdfText(pdf);
    expect(pages).toBeGreaterThanOrEqual(2);
    expect(last).toContain('Valence & Arousal');
    for (const heading of [
      'Report Summary',
      'Transition Audit',
      'Head Pose Compliance',
      'Gaze Distribution',
      'VA Heat Map',
      'Emotional Distribution',
      'Facial Muscle Peaks',
      'Emotional Analysis',
    ]) {
      expect(all.toLowerCase(), heading).toContain(heading.toLowerCase());
    }
    for (const [id, list] of Object.entries(ticks)) {
      expect(list.length, id).toBeGreaterThan(2);
      for (const t of list) expect(all, `${id} tick ${t}`).toContain(t);
    }
    const prefix = path.join(artifacts, 'session-report-last-page');
    const r = spawnSync('pdftoppm', ['-png', '-r', '70', '-f', String(pages), '-l', String(pages), '-singlefile', pdf, prefix], { encoding: 'utf8' });
    expect(r.status, r.stderr).toBe(0);
    expect(fs.readFileSync(`${prefix}.png`).subarray(1, 4).toString()).toBe('PNG');
    await report.close();
  });

  it("a one-file bulk run shows its file's progress, one state at a time, then the two people of the video", async () => {
    await page.getByTitle('Reset Workspace').click();
    await page.getByText('Bulk Process').click();
    const overlay = page.getByTestId('processing-overlay');
    await overlay.waitFor({ timeout: 60_000 });
    const seen = [];
    const deadline = Date.now() + 600_000;
    while (Date.now() < deadline) {
      const snapshot = await page.evaluate(() => {
        const o = document.querySelector('[data-testid=processing-overlay]');
        return o ? { text: o.textContent, percent: o.querySelector('[data-testid=processing-percent]')?.textContent } : null;
      });
      if (!snapshot) break;
      seen.push({ percent: Number.parseInt(snapshot.percent, 10), text: snapshot.text });
      await new Promise((r) => setTimeout(r, 150));
    }
    const percents = seen.map((s) => s.percent);
    console.log(`bulk overlay percents: ${[...new Set(percents)].join(' ')}`);
    expect(
      percents.some((p) => p > 0 && p < 100),
      'the overlay moves with the file',
    ).toBe(true);
    expect(new Set(percents.filter((p) => p > 0 && p < 100)).size).toBeGreaterThan(1);
    for (let i = 1; i < percents.length; i++) expect(percents[i]).toBeGreaterThanOrEqual(percents[i - 1]);
    for (const s of seen) expect(s.text.includes('Processing Complete') && s.text.includes('Processing Video...'), s.text).toBe(false);

    const dialog = page.getByRole('dialog', { name: 'Batch Complete' });
    await dialog.waitFor({ timeout: 60_000 });
    expect(await dialog.textContent()).toContain('1 of 1 files processed');
    await dialog.getByRole('button', { name: 'Done' }).click();
    await page.getByTestId('video-stage').waitFor();

    const options = await page.locator('#subject-select option').allTextContents();
    console.log(`subjects of the two-people video: ${options.join(', ')}`);
    if (!usingFakeBackend()) {
      // The face of 2008_002506 gets an identity; the upscaled face of 2008_001322 never does, and stays apart.
      expect(options.filter((o) => /^Subject ID: \d+$/.test(o))).toHaveLength(1);
      expect(options.filter((o) => /^Unidentified face 1 \(track -\d+\)$/.test(o))).toHaveLength(1);
      const unidentified = await page.locator('#subject-select option', { hasText: 'Unidentified face 1' }).getAttribute('value');
      await page.locator('#subject-select').selectOption(unidentified);
      await expect.poll(() => page.getByTestId('identity-note').textContent()).toContain('No identity');
      await showVideoAt(2);
      await fullScreenshot('workspace-two-people-unidentified.png');
      await page.locator('#subject-select').selectOption({ index: 0 });
    }
    await showVideoAt(2);
    await fullScreenshot(usingFakeBackend() ? 'workspace-two-people-double.png' : 'workspace-two-people.png');
  });

  it('without a camera the live view shows its failure state and leads back', async () => {
    await page.getByRole('link', { name: 'Live Analysis' }).click();
    await page.waitForURL(/\/liveAnalysis$/);
    const failure = page.getByTestId('startup-failure');
    await failure.waitFor({ timeout: 60_000 });
    expect(await failure.getByTestId('live-status').textContent()).toBe('Camera unavailable');
    expect(await failure.textContent()).toContain('No camera could be opened');
    expect(await page.getByText('Booting').count()).toBe(0);
    await failure.getByText('Back to Analysis Workspace').click();
    await page.waitForURL(/\/analysis$/);
  });

  it('raised no page errors', () => {
    expect(pageErrors).toEqual([]);
  });
});

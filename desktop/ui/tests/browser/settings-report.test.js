// Drives the settings view and the session report window in Debian's Chromium
// against the backend program ($KV_BACKEND_CMD, by default the recorded
// double): password change and sign-in with the new password, the theme across
// a reload, the report of a results file with its charts, a refresh from the
// backend, and the report printed to PDF (kept with a PNG of its first page).

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { acceptDialog, cleanUp, homeEnv, invokeFromPage, launchBrowser, makeFaceVideo, resultsDir, startBackend, usingFakeBackend } from './harness.mjs';
import { buildResultsCsv, sessionRows } from '../fixtures/results-csv.mjs';
import { mostFrequentSubject, reportStatistics } from '../../src/lib/report.js';

const EMAIL = 'reviewer@example.com';
const PASSWORD = 'first secret';
const NEW_PASSWORD = 'second secret';

let work;
let csv;
let video;
let backend;
let browser;
let page;
const pageErrors = [];

/** Calls a backend command from the page with the run's token. */
const call = (p, cmd, args = {}) => invokeFromPage(p, backend, cmd, args);

async function signIn(email, password, { remember = false } = {}) {
  await page.waitForURL(/\/login$/);
  await page.getByPlaceholder('Email Address').fill(email);
  await page.getByPlaceholder('Password').fill(password);
  const toggle = page.getByLabel('Remember Me');
  await toggle.setChecked(remember, { force: true });
  await page.getByText('Login to System').click();
}

beforeAll(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-ui-settings-'));
  csv = path.join(work, 'session_report.csv');
  fs.writeFileSync(csv, buildResultsCsv(sessionRows()));
  video = makeFaceVideo(work, 'subject.mp4', 3);
  backend = await startBackend({
    KV_FAKE_STATE_DIR: path.join(work, 'appdata'),
    KV_DIALOG_OPEN_FILE: csv,
    KV_DIALOG_OPEN_FILES: video,
    ...homeEnv(work, { downloads: true }),
  });
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
});

afterAll(() => cleanUp({ browser, backend, work }));

describe.sequential('settings and session report in the browser', () => {
  it('changes the password after signing in without "Remember Me" and signs in with the new one', async () => {
    await page.goto(backend.url);
    await page.waitForURL(/\/login$/);
    const saved = await call(page, 'save_account_info', { config: { email: EMAIL, password: PASSWORD }, allowOverwrite: false });
    expect(saved.ok).toBe(true);
    await call(page, 'set_remembered_email', { email: 'None' });

    await signIn(EMAIL, PASSWORD, { remember: false });
    await page.waitForURL(/\/analysis$/);
    await page.getByText('System Settings').click();
    await page.waitForURL(/\/settings$/);
    await expect.poll(() => page.getByTestId('account-email').textContent()).toBe(EMAIL);

    await page.getByText('Change Password').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Current Password').fill('not it');
    await dialog.getByLabel('New Password').fill(NEW_PASSWORD);
    expect(await acceptDialog(page, () => dialog.getByText('Verify & Update').click())).toBe('Current password incorrect.');
    await dialog.getByLabel('Current Password').fill(PASSWORD);
    expect(await acceptDialog(page, () => dialog.getByText('Verify & Update').click())).toBe('Password updated successfully!');
    await dialog.waitFor({ state: 'detached' });

    await page.getByText('Log Out').click();
    await signIn(EMAIL, PASSWORD, { remember: true });
    expect(await page.getByRole('alert').textContent()).toBe('Invalid password.');
    await page.getByPlaceholder('Password').fill(NEW_PASSWORD);
    await page.getByText('Login to System').click();
    await page.waitForURL(/\/analysis$/);
  });

  it('the chosen theme survives a reload', async () => {
    await page.getByText('System Settings').click();
    await page.waitForURL(/\/settings$/);
    await page.getByText('Dark Mode').click();
    expect(await page.evaluate(() => document.documentElement.className)).toContain('dark');
    await page.reload();
    await page.waitForURL(/\/settings$/);
    await page.getByTestId('settings-view').waitFor();
    expect(await page.evaluate(() => [document.documentElement.classList.contains('dark'), localStorage.getItem('theme')])).toEqual([true, 'dark']);
    expect(await page.getByTestId('theme-dark').getAttribute('aria-pressed')).toBe('true');
    await page.getByTestId('fps-base15').click();
    expect(await page.evaluate(() => localStorage.getItem('processing_fps_mode'))).toBe('base15');
    await expect.poll(() => page.getByTestId('settings-version').textContent()).toMatch(/^Version \d/);
    await page.getByText('Light Mode').click();

    // The shell's updater answers a check: up to date, an update, or its error.
    await page.getByText('Check for Updates').click();
    await expect.poll(() => page.getByTestId('update-status').textContent(), { timeout: 60_000 }).not.toBe('');
    console.log(`update check answered: ${await page.getByTestId('update-status').textContent()}`);
    await page.screenshot({ path: path.join(resultsDir(), 'artifacts', 'ui-settings.png'), fullPage: true });
  });

  let report;
  let source;
  let analysed = false;

  /**
   * The results file of a real analysis of a face video when the backend can
   * analyse videos; otherwise the recorded file with the library's columns.
   */
  async function reportCsv() {
    // The open dialogs grant the files to the page, as in the workspace.
    expect((await call(page, 'select_analysis_file')).value).toBe(csv);
    await call(page, 'select_multiple_files');
    const init = await call(page, 'initialize_sdk');
    if (!init.ok) return csv;
    const prepared = await call(page, 'prepare_analysis', { fps: 30, outputName: 'report_subject', customDir: null });
    if (!prepared.ok) return csv;
    const run = await call(page, 'run_video_analysis', { videoPath: video });
    if (!run.ok) return csv;
    analysed = true;
    return prepared.value;
  }

  it('opens the report of a results file and shows its charts', async () => {
    source = await reportCsv();
    console.log(`session report of ${analysed ? 'an analysis by the backend' : 'the recorded results file'}: ${source}`);
    expect((await call(page, 'open_report_window', { path: source })).ok).toBe(true);
    report = await browser.context.newPage();
    report.on('pageerror', (e) => pageErrors.push(String(e)));
    await report.goto(`${backend.origin}/report?token=${backend.token}&label=report`);
    await report.getByText('Session Report', { exact: true }).waitFor({ timeout: 30_000 });
    // The recorded double analyses into the recording itself.
    const exact = !analysed || usingFakeBackend();
    const rows = (await call(page, 'get_csv_data', { path: source })).value;
    expect(await report.getByTestId('subject-select').inputValue()).toBe(String(mostFrequentSubject(rows)));
    if (exact) expect(await report.getByTestId('subject-select').locator('option').allTextContents()).toEqual(['Subject ID: 1']);
    for (const [id, lines] of [
      ['emotion-chart', 8],
      ['affect-chart', 2],
    ]) {
      const curves = report.getByTestId(id).locator('path.recharts-line-curve');
      await curves.first().waitFor({ state: 'attached' });
      expect(await curves.count()).toBe(lines);
      expect((await curves.first().getAttribute('d')).length).toBeGreaterThan(100);
    }
    // The valence line rises and falls with the recording.
    await report.getByTestId('affect-chart').locator('path.recharts-line-curve[name="Valence"]').waitFor();
    expect(Number(await report.getByTestId('gaze-canvas').getAttribute('data-glows'))).toBeGreaterThan(0);
    // Only the gaze glows use a lit pixel of the secondary blue.
    const lit = await report.getByTestId('gaze-canvas').evaluate((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 60) n++;
      return n;
    });
    expect(lit).toBeGreaterThan(100);
    if (!exact) return;
    expect(Number(await report.getByTestId('va-canvas').getAttribute('data-glows'))).toBe(110);
    // 110 valid rows of 120 frames: above the low-reliability line.
    expect(await report.getByTestId('low-reliability').count()).toBe(0);
    expect(await report.getByTestId('summary-text').textContent()).toContain('Over a duration of 4.0s');
  });

  it('reloads when the backend sends "session-refresh"', async () => {
    // A second open while the report listens refreshes it, here with a known
    // duration, which sets the rate of the subject's rows.
    const rows = (await call(page, 'get_csv_data', { path: source })).value;
    const expected = reportStatistics(rows, mostFrequentSubject(rows), 8).stats.duration.toFixed(1);
    if (!analysed || usingFakeBackend()) expect(expected).toBe('8.0');
    await expect
      .poll(
        async () => {
          await call(page, 'open_report_window', { path: source, durationSecs: 8 });
          return report.getByTestId('summary-text').textContent();
        },
        { timeout: 20_000, interval: 1000 },
      )
      .toContain(`Over a duration of ${expected}s`);
    expect(await report.getByTestId('subject-select').inputValue()).toBe(String(mostFrequentSubject(rows)));
  });

  it('prints the report to PDF and keeps it with a PNG of its first page', async () => {
    await report.evaluate(() => {
      window.__printedAs = [];
      window.print = () => window.__printedAs.push(document.title);
    });
    const before = await report.title();
    await report.getByText('Print / Export PDF').click();
    // The report is laid out for the page first, then printed.
    await expect.poll(() => report.evaluate(() => window.__printedAs)).toEqual(['visualiser-session-report']);

    const artifacts = path.join(resultsDir(), 'artifacts');
    const pdf = path.join(artifacts, 'session-report.pdf');
    await report.pdf({ path: pdf, preferCSSPageSize: true, printBackground: true });
    await report.evaluate(() => window.dispatchEvent(new Event('afterprint')));
    expect(await report.title()).toBe(before);
    const bytes = fs.readFileSync(pdf);
    expect(bytes.subarray(0, 5).toString()).toBe('%PDF-');
    const prefix = path.join(artifacts, 'session-report-page1');
    const r = spawnSync('pdftoppm', ['-png', '-r', '60', '-f', '1', '-l', '1', '-singlefile', pdf, prefix], { encoding: 'utf8' });
    expect(r.status, r.stderr).toBe(0);
    const png = fs.readFileSync(`${prefix}.png`);
    expect(png.subarray(1, 4).toString()).toBe('PNG');
    // Print styles hide the buttons.
    await report.emulateMedia({ media: 'print' });
    expect(await report.getByText('Print / Export PDF').isVisible()).toBe(false);
    await report.emulateMedia({ media: 'screen' });
    await report.screenshot({ path: path.join(artifacts, 'ui-report.png'), fullPage: true });
  });

  it('factory reset wipes the accounts and leads to sign-in', async () => {
    await page.bringToFront();
    const confirmText = await acceptDialog(page, () => page.getByText('Perform Reset').click());
    expect(confirmText).toContain('cannot be undone');
    await page.waitForURL(/\/login$/, { timeout: 30_000 });
    expect(await page.evaluate(() => [localStorage.getItem('theme'), localStorage.getItem('ombrix_is_logged_in'), localStorage.getItem('processing_fps_mode')])).toEqual([
      null,
      null,
      null,
    ]);
    expect((await call(page, 'get_all_accounts')).value ?? []).toEqual([]);
    await page.getByPlaceholder('Email Address').fill(EMAIL);
    await page.getByPlaceholder('Password').fill(NEW_PASSWORD);
    await page.getByText('Login to System').click();
    expect(await page.getByRole('alert').textContent()).toBe('No account found with this email. Please go to Setup.');
  });

  it('raised no page errors', () => {
    expect(pageErrors).toEqual([]);
  });
});

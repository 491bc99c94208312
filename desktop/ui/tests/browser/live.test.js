// Drives the live analysis view in Debian's Chromium with a fake camera fed
// from a face clip, against the backend program ($KV_BACKEND_CMD, by default
// the recorded double): the view becomes ready, frames are analysed and the
// face box and landmarks are drawn where the photo's hand-marked faces are,
// and a recording writes its results file with rows for the face and opens
// the session report. Prints the per-frame round trip of process_live_frame
// as the page measured it (also in artifacts/live-latency.txt).

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { cleanUp, faceAnnotations, homeEnv, launchCameraBrowser, makeFaceY4m, overlap, resultsDir, signUpAndOpenLiveView, startBackend, usingFakeBackend } from './harness.mjs';

const EMAIL = 'live@example.com';
const PASSWORD = 'correct horse';

let work;
let backend;
let browser;
let page;
let marked; // the clip's hand-marked faces, in capture coordinates
let matched; // the marked face that the program's main face lies on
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
  const { clip, image } = makeFaceY4m(work);
  marked = faceAnnotations(image);
  backend = await startBackend({ KV_FAKE_STATE_DIR: path.join(work, 'appdata'), ...homeEnv(work) });
  browser = await launchCameraBrowser(clip, backend.origin);
  page = await browser.newPage();
  // Every status text the loading overlay shows, in order (the last one,
  // "Ready", stays up for only 100 ms).
  await page.addInitScript(() => {
    window.__liveStatuses = [];
    new MutationObserver(() => {
      const t = document.querySelector('[data-testid=live-status]')?.textContent;
      if (t && window.__liveStatuses.at(-1) !== t) window.__liveStatuses.push(t);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => consoleLines.push(m.text()));
  watchCommands(page);
});

afterAll(() => cleanUp({ browser, backend, work }));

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

// Artefacts of a run against the recorded double are kept apart from the program's.
const artefact = (name) => path.join(resultsDir(), 'artifacts', usingFakeBackend() ? name.replace(/(\.\w+)$/, '-double$1') : name);

const BLUE = [0x58, 0xbe, 0xe6];
const AMBER = [0xff, 0xbf, 0x00];

/** The last analysed answer whose largest face carries an identity. */
function lastIdentifiedAnswer() {
  return calls('process_live_frame')
    .filter((c) => c.ok && c.value?.allFaces?.some((f) => f.w > 0 || f.h > 0))
    .map((c) => c.value)
    .filter((v) => mainOf(v).is_valid)
    .at(-1);
}

function mainOf(answer) {
  return answer.allFaces.filter((f) => f.w > 0 || f.h > 0).reduce((a, b) => (b.w > a.w ? b : a));
}

/** Mean distance from each point to the nearest of the others. */
function meanNearest(points, others) {
  const d = points.map((p) => Math.min(...others.map((q) => Math.hypot(p.x - q.x, p.y - q.y))));
  return d.reduce((a, b) => a + b, 0) / d.length;
}

function percentile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
}

describe.sequential('live analysis in the browser', () => {
  it('signs in and opens the live view, which becomes ready', async () => {
    await page.goto(backend.url);
    await page.waitForURL(/\/login$/);
    await signUpAndOpenLiveView(page, EMAIL, PASSWORD);
    const statuses = await page.evaluate(() => window.__liveStatuses);
    expect(statuses.filter((t) => ['Initializing SDK...', 'Requesting Camera Access...', 'Ready'].includes(t))).toEqual([
      'Initializing SDK...',
      'Requesting Camera Access...',
      'Ready',
    ]);
    expect(consoleLines.some((l) => l.startsWith('Camera:'))).toBe(true);
    expect(calls('initialize_sdk').filter((c) => c.ok)).toHaveLength(1);
  });

  it('analyses frames one at a time and draws the face box and landmarks', async () => {
    await expect.poll(() => page.getByTestId('face-status').textContent(), { timeout: 30_000 }).toBe('VALID');
    expect(Number(await page.getByTestId('face-count').textContent())).toBeGreaterThanOrEqual(1);
    const frames = calls('process_live_frame');
    expect(frames.length).toBeGreaterThan(0);
    expect(frames.every((c) => c.ok)).toBe(true);
    // The capture is 640 wide, 4:3 from the clip.
    expect(await page.getByTestId('live-overlay').evaluate((c) => [c.width, c.height])).toEqual([640, 480]);
    // Wait until the program knows who the largest face is (it takes a few
    // dozen frames), so that its box is drawn in the valid colour.
    await expect.poll(() => !!lastIdentifiedAnswer(), { timeout: 60_000 }).toBe(true);
    const answer = lastIdentifiedAnswer();
    const face = mainOf(answer);
    // The main face lies on one of the photo's hand-marked faces, and so do
    // the landmarks that come with it.
    matched = marked.reduce((a, b) => (overlap(face, b) > overlap(face, a) ? b : a));
    expect(overlap(face, matched)).toBeGreaterThan(0.4);
    const found = answer.landmarks.filter((p) => p.x > 0 || p.y > 0);
    expect(found).toHaveLength(68);
    expect(meanNearest(found, matched.points)).toBeLessThan(0.1 * matched.w);
    // The overlay draws that face's box (three points on each edge, a few
    // pixels of tolerance for antialiasing and for the box moving slightly
    // between answers) and its landmarks on the marked face.
    const boxColour = face.is_valid && (Math.abs(face.yaw) > 35 || Math.abs(face.pitch) > 15 || Math.abs(face.roll) > 25) ? AMBER : BLUE;
    const edges = [];
    for (const t of [0.25, 0.5, 0.75]) {
      edges.push([face.x + t * face.w, face.y], [face.x + t * face.w, face.y + face.h], [face.x, face.y + t * face.h], [face.x + face.w, face.y + t * face.h]);
    }
    for (const [x, y] of edges) await expect.poll(() => overlayHasColour(x, y, 3, boxColour), { timeout: 5_000 }).toBe(true);
    let drawn = 0;
    for (const p of matched.points) if (await overlayHasColour(p.x, p.y, 4, BLUE)) drawn++;
    expect(drawn).toBeGreaterThanOrEqual(0.8 * matched.points.length);
    // Nothing of the kind far from every face (the top corners of the picture).
    expect(await overlayHasColour(10, 10, 8, BLUE)).toBe(false);
    expect(await overlayHasColour(630, 10, 8, BLUE)).toBe(false);
    // The picture itself is drawn (after the two-frame lag).
    const lit = await page.getByTestId('live-canvas').evaluate((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 30) n++;
      return n;
    });
    expect(lit).toBeGreaterThan(1000);
    await page.getByTestId('live-analysis-view').screenshot({ path: artefact('live-view.png') });
  });

  it('measures the round trip of process_live_frame for each frame', async () => {
    // The page times every call it makes (start to answer, as its "SDK
    // LATENCY" figure) and keeps the timings as performance measures.
    await page.evaluate(() => performance.clearMeasures('process_live_frame'));
    const before = calls('process_live_frame').length;
    const read = () => page.evaluate(() => performance.getEntriesByName('process_live_frame', 'measure').map((e) => e.duration));
    await expect.poll(async () => (await read()).length, { timeout: 60_000 }).toBeGreaterThanOrEqual(30);
    const samples = (await read()).sort((a, b) => a - b);
    expect(calls('process_live_frame').length - before).toBeGreaterThanOrEqual(samples.length - 1);
    const mean = samples.reduce((a, b) => a + b, 0) / samples.length;
    const line = `live_frame_roundtrip_ms: mean ${mean.toFixed(1)} p95 ${percentile(samples, 0.95).toFixed(1)} (${samples.length} frames)`;
    console.log(line);
    fs.writeFileSync(artefact('live-latency.txt'), line + '\n');
    expect(samples.every((d) => d > 0)).toBe(true);
  });

  it('records a session and opens its report after stopping', async () => {
    const snaps = () => calls('save_face_snapshot').map((c) => c.args.filename);
    // Faces known before the recording were photographed under "live".
    const known = mainOf(lastIdentifiedAnswer()).id;
    await expect.poll(snaps, { timeout: 10_000 }).toContain(`live_face_${known}`);
    const button = page.getByTestId('record-button');
    await button.click();
    await expect.poll(() => button.textContent(), { timeout: 30_000 }).toContain('Stop');
    const framesAtStart = calls('process_live_frame').length;
    await new Promise((r) => setTimeout(r, 2000));
    await expect.poll(() => calls('process_live_frame').length, { timeout: 30_000 }).toBeGreaterThan(framesAtStart + 3);
    // The face photographed before the recording is photographed again under the session's name.
    const sessionShot = new RegExp(`^live_session_\\d{8}_\\d{6}_face_${known}$`);
    await expect.poll(() => snaps().some((n) => sessionShot.test(n)), { timeout: 30_000 }).toBe(true);
    await button.click();
    await expect.poll(() => button.textContent(), { timeout: 30_000 }).toContain('Start');
    await expect.poll(() => calls('open_report_window').length, { timeout: 10_000 }).toBe(1);
    const open = calls('open_report_window')[0].args;
    expect(path.basename(open.path)).toMatch(/^live_session_\d{8}_\d{6}\.csv$/);
    expect(open.durationSecs).toBeGreaterThan(2);
    // The results file has rows for the face: detected boxes on the marked face.
    const [header, ...rows] = fs
      .readFileSync(open.path, 'utf8')
      .trim()
      .split('\n')
      .map((l) => l.split(','));
    const col = (name) => {
      const i = header.indexOf(name);
      expect(i, name).toBeGreaterThanOrEqual(0);
      return i;
    };
    const [valid, x, y, w, h] = ['Valid', 'X', 'Y', 'Width', 'Height'].map((k) => col(`Face Detection ${k}`));
    const onFace = rows.filter((r) => r[valid] === '1' && overlap({ x: +r[x], y: +r[y], w: +r[w], h: +r[h] }, matched) > 0.4);
    expect(onFace.length).toBeGreaterThanOrEqual(3);
    expect(snaps()).toContain('session_overview');
    const stem = path.basename(open.path, '.csv');
    expect(snaps()).toContain(`${stem}_face_${known}`);
    const report = await browser.context.newPage();
    report.on('pageerror', (e) => pageErrors.push(String(e)));
    await report.goto(`${backend.origin}/report?token=${backend.token}&label=report`);
    await report.getByText('Session Report', { exact: true }).waitFor({ timeout: 30_000 });
    await report.close();
    expect(pageErrors).toEqual([]);
  });
});

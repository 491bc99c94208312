// Starts the backend program (or its recorded double) and Debian's Chromium.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiRoot = path.resolve(here, '..', '..');

export const CHROMIUM = process.env.KV_CHROMIUM || '/usr/bin/chromium';

export function resultsDir() {
  const dir = path.resolve(process.env.KV_TEST_RESULTS || path.join(uiRoot, 'test-results'));
  fs.mkdirSync(path.join(dir, 'artifacts'), { recursive: true });
  return dir;
}

/** The backend command: $KV_BACKEND_CMD, or the recorded double. */
export function backendCommand() {
  return process.env.KV_BACKEND_CMD || `"${process.execPath}" "${path.join(uiRoot, 'tests', 'fake-backend.mjs')}"`;
}

export function usingFakeBackend() {
  return !process.env.KV_BACKEND_CMD;
}

/**
 * Starts the backend with extra environment and waits for its
 * "Serving http://127.0.0.1:PORT/?token=TOKEN" line.
 */
export function startBackend(env = {}, { timeoutMs = 60_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(backendCommand(), {
      shell: true,
      detached: true,
      cwd: uiRoot,
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      stopBackend({ child });
      reject(new Error(`backend did not print its address in time\n${out}\n${err}`));
    }, timeoutMs);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /Serving (http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_-]+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        const url = new URL(m[1]);
        resolve({ child, url: m[1], origin: url.origin, token: url.searchParams.get('token'), output: () => out + err });
      }
    });
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`backend exited with ${code}\n${out}\n${err}`));
    });
  });
}

/** Ends the backend's process group: SIGTERM, then SIGKILL after 3 s. */
export function stopBackend(backend) {
  const child = backend?.child;
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = (signal) => {
      try {
        process.kill(-child.pid, signal);
      } catch {
        /* already gone */
      }
    };
    const timer = setTimeout(() => kill('SIGKILL'), 3000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    kill('SIGTERM');
  });
}

export async function launchBrowser({ viewport = { width: 1440, height: 1000 }, args = [] } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-chromium-'));
  // A fresh profile folder per run; playwright passes it as --user-data-dir.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
      ...args,
    ],
  });
  return {
    context,
    async newPage() {
      const pages = context.pages();
      return pages.length === 1 && pages[0].url() === 'about:blank' ? pages[0] : context.newPage();
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * HOME and the XDG folders of a run, inside its scratch folder `work`, as
 * environment for startBackend (HOME is made, with a Downloads folder when asked).
 */
export function homeEnv(work, { downloads = false } = {}) {
  const home = path.join(work, 'home');
  fs.mkdirSync(downloads ? path.join(home, 'Downloads') : home, { recursive: true });
  return {
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
  };
}

/** Closes the browser, ends the backend and removes the scratch folder (each when there is one). */
/** Calls a backend command from inside the page, through the loopback transport, with the backend's token. */
export function invokeFromPage(page, backend, cmd, args = {}) {
  return page.evaluate(
    async ({ cmd, args, token }) => {
      const r = await fetch(`/invoke/${cmd}`, { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` }, body: JSON.stringify(args) });
      return r.json();
    },
    { cmd, args, token: backend.token },
  );
}

/** How many pixels of the workspace's overlay canvas are drawn (not transparent). */
export function overlayPixels(page) {
  return page.evaluate(() => {
    const c = document.querySelector('[data-testid=overlay-canvas]');
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < px.length; i += 4) if (px[i] > 0) n++;
    return n;
  });
}

export async function cleanUp({ browser, backend, work }) {
  await browser?.close();
  await stopBackend(backend);
  if (work) fs.rmSync(work, { recursive: true, force: true });
}

/** Chromium with a fake camera that plays `clip`, allowed the camera at `origin`. */
export async function launchCameraBrowser(clip, origin) {
  const browser = await launchBrowser({
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-video-capture=${clip}`],
  });
  await browser.context.grantPermissions(['camera', 'microphone'], { origin });
  return browser;
}

/** Runs an action and accepts the first browser dialog it raises; resolves with its text. */
export async function acceptDialog(page, action) {
  let text = null;
  const seen = new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      text = dialog.message();
      await dialog.accept();
      resolve();
    });
  });
  await action();
  await Promise.race([seen, new Promise((_, reject) => setTimeout(() => reject(new Error('no dialog appeared')), 30_000))]);
  return text;
}

/**
 * From the sign-in view: sets up a local account, signs in with it and opens
 * the live view, once its loading overlay is gone.
 */
export async function signUpAndOpenLiveView(page, email, password, { setupTimeout = 10_000 } = {}) {
  await page.getByText('New Account Activation').click();
  await page.getByPlaceholder('analyst@example.com').fill(email);
  await page.getByPlaceholder('••••••••').fill(password);
  await page.getByText('Encrypt & Save Profile').click();
  await page.getByText('Setup Complete').waitFor({ timeout: setupTimeout });
  await page.getByText('Go to Login').click();
  await page.waitForURL(/\/login$/);
  await page.getByPlaceholder('Password').fill(password);
  await page.getByText('Login to System').click();
  await page.waitForURL(/\/analysis$/);
  await page.getByText('Live Analysis', { exact: true }).first().click();
  await page.waitForURL(/\/liveAnalysis$/);
  // The address changes before the view renders; the loading overlay is up from the view's first
  // render, so wait for the view before waiting for the overlay to go.
  await page.getByTestId('live-canvas').waitFor({ state: 'attached', timeout: 30_000 });
  await page.getByTestId('loading-overlay').waitFor({ state: 'detached', timeout: 60_000 });
}

/**
 * A short real face video made from a photograph shipped by Debian
 * (libdlib's example faces, else OpenCV's messi5, else a test pattern).
 */
export function makeFaceVideo(dir, name = 'subject.mp4', seconds = 4) {
  const out = path.join(dir, name);
  const candidates = ['/usr/share/doc/libdlib19.1/examples/faces/2008_001322.jpg', '/usr/share/doc/libdlib19.1/examples/faces/2007_007763.jpg'];
  const doc = spawnSync('dpkg', ['-L', 'opencv-doc'], { encoding: 'utf8' });
  if (doc.status === 0) candidates.push(...doc.stdout.split('\n').filter((l) => l.endsWith('messi5.jpg')));
  const image = candidates.find((p) => fs.existsSync(p));
  const input = image ? ['-loop', '1', '-framerate', '30', '-i', image] : ['-f', 'lavfi', '-i', 'testsrc=size=640x480:rate=30'];
  const r = spawnSync(
    'ffmpeg',
    [
      '-y',
      '-v',
      'error',
      ...input,
      '-t',
      String(seconds),
      '-vf',
      'scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2,format=yuv420p',
      '-r',
      '30',
      '-c:v',
      'libx264',
      '-preset',
      'ultrafast',
      '-movflags',
      '+faststart',
      out,
    ],
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
  return out;
}

const DLIB_FACES = '/usr/share/doc/libdlib19.1/examples/faces';

/**
 * A raw (y4m) face clip for Chromium's fake camera, 640 x 480 unless another
 * size is given (the photograph fitted in and padded), made from a photograph
 * shipped by Debian with hand-marked faces: dlib's example 2008_002506.jpg
 * (three people looking at the camera), whose 68-point annotations
 * faceAnnotations() reads. Returns { clip, image }.
 */
export function makeFaceY4m(dir, name = 'camera.y4m', seconds = 2, { width = 640, height = 480 } = {}) {
  const out = path.join(dir, name);
  const image = path.join(DLIB_FACES, '2008_002506.jpg');
  if (!fs.existsSync(image)) throw new Error(`${image} is missing (Debian package libdlib19.1)`);
  const fit = `scale=${width}:${height}:force_original_aspect_ratio=decrease,pad=${width}:${height}:(ow-iw)/2:(oh-ih)/2,format=yuv420p`;
  const r = spawnSync('ffmpeg', ['-y', '-v', 'error', '-loop', '1', '-framerate', '15', '-i', image, '-t', String(seconds), '-vf', fit, '-r', '15', '-f', 'yuv4mpegpipe', out], {
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
  return { clip: out, image };
}

/**
 * The hand-marked faces of one of dlib's example photographs, in the live
 * view's capture coordinates: the photo fitted into 640 x 480 like the camera
 * clip, then mirrored left to right like the capture canvas.
 * Returns [{ x, y, w, h, points: [{ x, y }] x 68 }].
 */
export function faceAnnotations(image, width = 640, height = 480) {
  const file = path.basename(image);
  for (const xml of ['testing_with_face_landmarks.xml', 'training_with_face_landmarks.xml']) {
    const p = path.join(DLIB_FACES, xml);
    if (!fs.existsSync(p)) continue;
    const text = fs.readFileSync(p, 'utf8');
    const m = new RegExp(`<image file='${file.replace(/[.]/g, '\\.')}' width='(\\d+)' height='(\\d+)'>([\\s\\S]*?)</image>`).exec(text);
    if (!m) continue;
    const [iw, ih] = [Number(m[1]), Number(m[2])];
    const s = Math.min(width / iw, height / ih);
    const ox = (width - iw * s) / 2;
    const oy = (height - ih * s) / 2;
    const mx = (x) => width - (ox + x * s);
    const my = (y) => oy + y * s;
    return [...m[3].matchAll(/<box top='(-?\d+)' left='(-?\d+)' width='(\d+)' height='(\d+)'>([\s\S]*?)<\/box>/g)].map((b) => {
      const [top, left, w, h] = b.slice(1, 5).map(Number);
      return {
        x: mx(left + w),
        y: my(top),
        w: w * s,
        h: h * s,
        points: [...b[5].matchAll(/x='(-?\d+)' y='(-?\d+)'/g)].map((p) => ({ x: mx(Number(p[1])), y: my(Number(p[2])) })),
      };
    });
  }
  throw new Error(`no face annotations for ${file}`);
}

/** Intersection over union of two { x, y, w, h } boxes. */
export function overlap(a, b) {
  const w = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
  const h = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
  if (w <= 0 || h <= 0) return 0;
  return (w * h) / (a.w * a.h + b.w * b.h - w * h);
}

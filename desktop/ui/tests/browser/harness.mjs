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
    ['-y', '-v', 'error', ...input, '-t', String(seconds), '-vf', 'scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2,format=yuv420p', '-r', '30', '-c:v', 'libx264', '-preset', 'ultrafast', '-movflags', '+faststart', out],
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
  return out;
}

/**
 * A raw (y4m) face clip for Chromium's fake camera, made from a photograph
 * shipped by Debian (libdlib's example faces, else a test pattern).
 */
export function makeFaceY4m(dir, name = 'camera.y4m', seconds = 2) {
  const out = path.join(dir, name);
  const candidates = ['/usr/share/doc/libdlib19.1/examples/faces/2008_001322.jpg', '/usr/share/doc/libdlib19.1/examples/faces/2007_007763.jpg'];
  const image = candidates.find((p) => fs.existsSync(p));
  const input = image ? ['-loop', '1', '-framerate', '15', '-i', image] : ['-f', 'lavfi', '-i', 'testsrc=size=640x480:rate=15'];
  const r = spawnSync(
    'ffmpeg',
    ['-y', '-v', 'error', ...input, '-t', String(seconds), '-vf', 'scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2,format=yuv420p', '-r', '15', '-f', 'yuv4mpegpipe', out],
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
  return out;
}

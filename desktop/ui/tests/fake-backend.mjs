#!/usr/bin/env node
// Recorded test double of the desktop backend's loopback transport.
//
// Serves the built front-end (dist/) and answers the commands the front-end
// sends with recorded values: local accounts kept in a state folder, an
// analysis whose results file is a fixed recording with the library's column
// names, file dialogs answered from environment variables. Prints
//   Serving http://127.0.0.1:PORT/?token=TOKEN
// like the real program.
//
// Environment:
//   KV_FAKE_STATE_DIR     application data folder (default: a new temp folder)
//   KV_FAKE_DIST          front-end assets (default: ../dist beside this file)
//   KV_FAKE_PORT          port (default: any free port)
//   KV_FAKE_ANALYSIS_MS   how long run_video_analysis takes (default 1500)
//   KV_FAKE_LOG           file that receives one JSON line per command call
//   KV_FAKE_UPDATE        a version to offer as an available update
//   KV_DIALOG_OPEN_FILE   answer of the single-file open dialog
//   KV_DIALOG_OPEN_FILES  answer of the multi-file open dialog (path-delimiter separated)
//   KV_DIALOG_SAVE_FILE   answer of the save dialogs (unset: "Cancelled")

import http from 'node:http';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import Papa from 'papaparse';
import { buildResultsCsv, sessionRows } from './fixtures/results-csv.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(process.env.KV_FAKE_DIST || path.join(here, '..', 'dist'));
const stateDir = path.resolve(process.env.KV_FAKE_STATE_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'kv-fake-backend-')));
const analysisMs = Number(process.env.KV_FAKE_ANALYSIS_MS ?? 1500);
const logFile = process.env.KV_FAKE_LOG || null;
const token = crypto.randomBytes(24).toString('hex');
const localDir = path.join(stateDir, 'local');
fs.mkdirSync(stateDir, { recursive: true });

const dialogOpen = process.env.KV_DIALOG_OPEN_FILE || null;
const dialogOpenMany = process.env.KV_DIALOG_OPEN_FILES ? process.env.KV_DIALOG_OPEN_FILES.split(path.delimiter).filter(Boolean) : null;
const dialogSave = process.env.KV_DIALOG_SAVE_FILE || null;

// Folders whose files the page may read or load.
const readable = new Set([stateDir]);
for (const p of [dialogOpen, ...(dialogOpenMany ?? []), dialogSave]) if (p) readable.add(path.dirname(path.resolve(p)));

function mayRead(p) {
  const full = path.resolve(p);
  for (const root of readable) if (full === root || full.startsWith(root + path.sep)) return true;
  return false;
}

// ---------------------------------------------------------------- accounts
const vaultPath = path.join(stateDir, 'account_vault.json');
const rememberPath = path.join(stateDir, 'remember_me.txt');

function loadVault() {
  try {
    const v = JSON.parse(fs.readFileSync(vaultPath, 'utf8'));
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const hash = crypto.scryptSync(password, salt, 32);
  return `scrypt$16384$8$1$${salt.toString('base64')}$${hash.toString('base64')}`;
}

function checkPassword(password, stored) {
  const parts = String(stored).split('$');
  if (parts.length !== 6 || parts[0] !== 'scrypt') return false;
  const hash = crypto.scryptSync(password, Buffer.from(parts[4], 'base64'), 32);
  const want = Buffer.from(parts[5], 'base64');
  return want.length === hash.length && crypto.timingSafeEqual(want, hash);
}

// ---------------------------------------------------------------- analysis
const recording = buildResultsCsv(sessionRows());
// A live session records the main face of the camera test clip.
const liveSession = buildResultsCsv(sessionRows({ frames: 30, box: { x: 67, y: 117, w: 133, h: 134 } }));
const prepared = { csvPath: null };
let session = { path: null, duration: null };

function textArg(args, key) {
  const v = args?.[key];
  if (typeof v !== 'string') throw `invalid args \`${key}\`: expected a string`;
  return v;
}

function stemOf(p) {
  const b = path.basename(p);
  const e = path.extname(b);
  return e ? b.slice(0, -e.length) : b;
}

const live = { frames: 0, csvPath: null, starting: false };

// The real program's answer for the camera test clip (dlib's 2008_002506.jpg,
// 640 x 480, mirrored): three faces, the largest on the left. Like the
// program, the faces carry no identity for their first frames.
const LIVE_LANDMARKS = [
  [78, 134],
  [74, 152],
  [69, 170],
  [68, 188],
  [72, 205],
  [82, 220],
  [96, 234],
  [111, 244],
  [128, 250],
  [145, 252],
  [159, 246],
  [172, 237],
  [183, 226],
  [190, 213],
  [195, 198],
  [198, 185],
  [200, 171],
  [99, 125],
  [111, 118],
  [126, 116],
  [141, 120],
  [154, 128],
  [166, 134],
  [178, 134],
  [189, 138],
  [198, 147],
  [199, 157],
  [159, 143],
  [158, 151],
  [157, 160],
  [157, 170],
  [137, 174],
  [143, 178],
  [150, 182],
  [157, 182],
  [163, 181],
  [116, 137],
  [123, 136],
  [131, 138],
  [137, 144],
  [129, 142],
  [122, 140],
  [166, 153],
  [174, 152],
  [181, 154],
  [186, 160],
  [179, 158],
  [173, 156],
  [109, 189],
  [124, 187],
  [137, 189],
  [145, 192],
  [153, 193],
  [162, 198],
  [168, 205],
  [158, 213],
  [147, 213],
  [139, 211],
  [131, 208],
  [119, 202],
  [112, 190],
  [136, 192],
  [144, 195],
  [152, 196],
  [164, 205],
  [149, 208],
  [141, 206],
  [132, 203],
].map(([x, y]) => ({ x, y }));
const LIVE_BOXES = [
  { x: 67, y: 117, w: 133, h: 134 },
  { x: 378, y: 88, w: 116, h: 120 },
  { x: 244, y: 142, w: 104, h: 105 },
];
const UNIDENTIFIED_FRAMES = 5;

function liveRecord(frame) {
  const identified = frame > UNIDENTIFIED_FRAMES;
  const main = LIVE_BOXES[0];
  const faces = LIVE_BOXES.map((box, i) => {
    // The main face's landmarks, moved and scaled into this face's box.
    const s = box.w / main.w;
    const points = LIVE_LANDMARKS.map((p) => ({ x: box.x + (p.x - main.x) * s, y: box.y + (p.y - main.y) * s }));
    return {
      id: identified ? i + 1 : 0,
      ...box,
      key_points: [30, 36, 45, 48, 54].map((k) => points[k]),
      eye_points: points.slice(36, 48),
      valence: 62,
      arousal: 45,
      dominance: 0.1,
      is_talking: false,
      emotion: 'Happy',
      is_valid: identified,
      pitch: 2,
      yaw: -4,
      roll: 1,
      gaze_yaw: 5,
      gaze_pitch: -3,
    };
  });
  const auMap = {};
  ['AU01', 'AU02', 'AU04', 'AU05', 'AU06', 'AU07', 'AU09', 'AU10', 'AU12', 'AU14', 'AU15', 'AU17', 'AU23', 'AU25', 'AU45'].forEach((k, i) => (auMap[k] = (i * 7) % 100));
  return {
    faceId: identified ? 1 : -1,
    faceDetected: identified,
    faceCount: faces.length,
    allFaces: faces,
    valence: 0.24,
    arousal: -0.1,
    gazeAngleYaw: 5,
    gazeAnglePitch: -3,
    isTalking: false,
    auMap,
    landmarks: LIVE_LANDMARKS,
    imageQuality: { acceptable: true, blurry: false, too_dark: false, too_bright: false },
    obstructions: { eyes: false, mouth: false },
  };
}

const commands = {
  // accounts
  async get_remembered_email() {
    try {
      return fs.readFileSync(rememberPath, 'utf8');
    } catch {
      return 'None';
    }
  },
  async set_remembered_email(a) {
    fs.writeFileSync(rememberPath, textArg(a, 'email'));
    return null;
  },
  async get_all_accounts() {
    return loadVault().map((r) => ({ email: r.email }));
  },
  async save_account_info(a) {
    const config = a?.config ?? {};
    const email = textArg(config, 'email');
    const password = textArg(config, 'password');
    const vault = loadVault();
    const i = vault.findIndex((r) => r.email === email);
    if (i >= 0 && !a.allowOverwrite) throw 'An account with this email already exists.';
    const record = { email, password: hashPassword(password) };
    if (i >= 0) vault[i] = record;
    else vault.push(record);
    fs.writeFileSync(vaultPath, JSON.stringify(vault));
    return null;
  },
  async verify_password(a) {
    const r = loadVault().find((x) => x.email === textArg(a, 'email'));
    return r ? checkPassword(textArg(a, 'password'), r.password) : false;
  },
  async update_password(a) {
    if (!fs.existsSync(vaultPath)) throw 'Account vault not found.';
    const vault = loadVault();
    const r = vault.find((x) => x.email === textArg(a, 'email'));
    if (!r) throw 'Account not found.';
    if (!checkPassword(textArg(a, 'oldPass'), r.password)) throw 'Current password incorrect.';
    r.password = hashPassword(textArg(a, 'newPass'));
    fs.writeFileSync(vaultPath, JSON.stringify(vault));
    return null;
  },
  async factory_reset_backend() {
    for (const p of [vaultPath, rememberPath]) if (fs.existsSync(p)) fs.unlinkSync(p);
    return null;
  },

  // analysis
  async initialize_sdk() {
    return 'SDK Initialized on Main Thread';
  },
  async prepare_analysis(a) {
    const dir = a.customDir ? path.resolve(a.customDir) : stateDir;
    fs.mkdirSync(dir, { recursive: true });
    readable.add(dir);
    prepared.csvPath = path.join(dir, `${textArg(a, 'outputName')}.csv`);
    prepared.fps = a.fps;
    return prepared.csvPath;
  },
  async run_video_analysis(a) {
    const video = textArg(a, 'videoPath');
    if (!fs.existsSync(video)) throw 'SDK Error: 3';
    await new Promise((r) => setTimeout(r, analysisMs));
    if (!prepared.csvPath) throw 'SDK Error: 2';
    fs.writeFileSync(prepared.csvPath, recording);
    return null;
  },
  async abort_sdk_processing() {
    return null;
  },
  async extract_frame_timestamps(a) {
    const video = textArg(a, 'videoPath');
    if (!fs.existsSync(video)) throw 'No frame timestamps extracted (status: exit status: 1): missing file';
    return Array.from({ length: 120 }, (_, i) => Math.round((i / 30) * 1e6) / 1e6);
  },
  async reencode_video_fps(a) {
    const input = textArg(a, 'inputPath');
    const dir = path.join(localDir, 'reencoded');
    fs.mkdirSync(dir, { recursive: true });
    readable.add(dir);
    const out = path.join(dir, `${stemOf(input)}_${a.targetFps}fps${path.extname(input)}`);
    fs.copyFileSync(input, out);
    return out;
  },
  async extract_face_thumbnail() {
    throw 'FFmpeg sidecar not found: not available in the recorded backend';
  },
  async get_face_image_path(a) {
    const p = path.join(stateDir, `${stemOf(textArg(a, 'sessionPath'))}_face_${a.faceId}.jpg`);
    if (fs.existsSync(p)) return p;
    throw 'Snapshot not found';
  },

  // files and dialogs
  async select_analysis_file() {
    return dialogOpen;
  },
  async select_multiple_files() {
    return dialogOpenMany;
  },
  async get_bulk_output_folder() {
    const d = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    const name = `Visualiser_Exports_${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}_${pad(d.getHours())}-${pad(d.getMinutes())}-${pad(d.getSeconds())}`;
    const dir = path.join(stateDir, 'Downloads', name);
    fs.mkdirSync(dir, { recursive: true });
    readable.add(dir);
    return dir;
  },
  async read_text_file(a) {
    const p = textArg(a, 'path');
    if (!mayRead(p)) throw 'Permission denied (os error 13)';
    try {
      return await fsp.readFile(p, 'utf8');
    } catch {
      throw 'No such file or directory (os error 2)';
    }
  },
  async delete_file(a) {
    const p = textArg(a, 'path');
    if (!mayRead(p)) throw 'Permission denied (os error 13)';
    try {
      await fsp.unlink(p);
    } catch {
      throw 'No such file or directory (os error 2)';
    }
    return null;
  },
  async save_session_permanently(a) {
    if (!dialogSave) throw 'Cancelled';
    await fsp.copyFile(textArg(a, 'tempPath'), dialogSave);
    return 'File Saved';
  },
  async save_spliced_csv(a) {
    const dir = path.join(stateDir, 'splices');
    fs.mkdirSync(dir, { recursive: true });
    const out = dialogSave || path.join(dir, path.basename(textArg(a, 'suggestedName')));
    await fsp.writeFile(out, textArg(a, 'csvContent'));
    return out;
  },
  // live analysis: every frame answers the recorded faces of the camera test
  // clip; a recording writes a recorded results file of its main face.
  async process_live_frame(a) {
    if (live.starting) return { skipped: true };
    const frame = textArg(a, 'frame');
    if (
      !Buffer.from(frame, 'base64')
        .subarray(0, 2)
        .equals(Buffer.from([0xff, 0xd8]))
    )
      throw 'Invalid JPEG data';
    live.frames += 1;
    return liveRecord(live.frames);
  },
  async calibrate_baseline(a) {
    textArg(a, 'frame');
    return null;
  },
  async start_recording() {
    await fsp.mkdir(stateDir, { recursive: true });
    const d = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    const stamp = `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}_${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`;
    // Like the program: frames arriving while the engine restarts are skipped,
    // and the restart forgets who the faces were.
    live.starting = true;
    await new Promise((r) => setTimeout(r, 1000));
    live.frames = 0;
    live.csvPath = path.join(stateDir, `live_session_${stamp}.csv`);
    await fsp.writeFile(live.csvPath, '');
    live.starting = false;
    return live.csvPath;
  },
  async stop_recording() {
    if (live.csvPath) await fsp.writeFile(live.csvPath, liveSession);
    live.csvPath = null;
    return null;
  },
  async save_face_snapshot(a) {
    const data = textArg(a, 'base64Frame');
    const name = textArg(a, 'filename');
    if (!/^[A-Za-z0-9_.-]+$/.test(name)) throw 'Invalid file name';
    const dir = path.join(stateDir, 'snapshots');
    await fsp.mkdir(dir, { recursive: true });
    const out = path.join(dir, `${name}.jpg`);
    await fsp.writeFile(out, Buffer.from(data.slice(data.indexOf(',') + 1), 'base64'));
    return out;
  },
  async open_report_window(a) {
    session = { path: textArg(a, 'path'), duration: typeof a.durationSecs === 'number' ? a.durationSecs : null };
    // Browser pages are the windows: an open report page is refreshed, else
    // the main page is told where the new window lives.
    if (hasWindow('report')) emit('report', 'session-refresh', null);
    else {
      process.stderr.write(`Window report opened: http://127.0.0.1:${server.address().port}/report?label=report&token=${token}\n`);
      emit('main', 'window-created', { label: 'report', url: '/report?label=report', title: 'OMBRIX Session Report' });
    }
    return null;
  },
  async get_csv_data(a) {
    const p = textArg(a, 'path');
    if (!mayRead(p)) throw 'Permission denied (os error 13)';
    let text;
    try {
      text = await fsp.readFile(p, 'utf8');
    } catch {
      throw 'No such file or directory (os error 2)';
    }
    const parsed = Papa.parse(text, { header: true, skipEmptyLines: true });
    if (parsed.errors.length) throw `CSV error: ${parsed.errors[0].message}`;
    return parsed.data;
  },
  async open_privacy_settings(a) {
    textArg(a, 'settingType');
    return null;
  },
  async get_session_path() {
    if (!session.path) throw 'No active session found';
    return session.path;
  },
  async get_session_duration() {
    return session.duration;
  },

  // shell services
  async 'plugin:app|version'() {
    return '1.0.1';
  },
  async 'plugin:updater|check'() {
    const v = process.env.KV_FAKE_UPDATE;
    return v ? { rid: 1, currentVersion: '1.0.1', version: v } : null;
  },
  async 'plugin:updater|install'() {
    throw 'Update signature could not be verified';
  },
  async 'plugin:process|relaunch'() {
    return null;
  },
};

// ---------------------------------------------------------------- HTTP
function log(entry) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
}

function tokenOk(given) {
  if (typeof given !== 'string') return false;
  const a = Buffer.from(given);
  const b = Buffer.from(token);
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

function json(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(text);
}

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.mp4': 'video/mp4',
  '.webm': 'video/webm',
  '.mov': 'video/quicktime',
  '.mkv': 'video/x-matroska',
  '.avi': 'video/x-msvideo',
  '.csv': 'text/csv',
  '.json': 'application/json',
};

function sendFile(req, res, file, { range = false } = {}) {
  let stat;
  try {
    stat = fs.statSync(file);
    if (!stat.isFile()) throw new Error('not a file');
  } catch {
    res.writeHead(404);
    res.end();
    return;
  }
  const type = MIME[path.extname(file).toLowerCase()] ?? 'application/octet-stream';
  const m = range && req.headers.range ? /^bytes=(\d*)-(\d*)$/.exec(req.headers.range) : null;
  if (m) {
    let start = m[1] === '' ? stat.size - Number(m[2]) : Number(m[1]);
    let end = m[1] === '' || m[2] === '' ? stat.size - 1 : Math.min(Number(m[2]), stat.size - 1);
    if (start < 0) start = 0;
    if (start > end || start >= stat.size) {
      res.writeHead(416, { 'Content-Range': `bytes */${stat.size}` });
      res.end();
      return;
    }
    res.writeHead(206, { 'Content-Type': type, 'Accept-Ranges': 'bytes', 'Content-Range': `bytes ${start}-${end}/${stat.size}`, 'Content-Length': end - start + 1 });
    fs.createReadStream(file, { start, end }).pipe(res);
    return;
  }
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': stat.size, ...(range ? { 'Accept-Ranges': 'bytes' } : {}) });
  if (req.method === 'HEAD') res.end();
  else fs.createReadStream(file).pipe(res);
}

const streams = new Set();

function hasWindow(label) {
  for (const s of streams) if (s.label === label) return true;
  return false;
}

function emit(label, name, payload) {
  for (const s of streams) if (s.label === label) s.res.write(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`);
}

const server = http.createServer(async (req, res) => {
  const port = server.address().port;
  const host = req.headers.host;
  if (host !== `127.0.0.1:${port}` && host !== `localhost:${port}`) {
    res.writeHead(403);
    res.end();
    return;
  }
  if (req.headers.origin && req.headers.origin !== `http://127.0.0.1:${port}` && req.headers.origin !== `http://localhost:${port}`) {
    res.writeHead(403);
    res.end();
    return;
  }
  const url = new URL(req.url, `http://${host}`);

  if (url.pathname.startsWith('/invoke/')) {
    if (req.method !== 'POST') {
      res.writeHead(405);
      res.end();
      return;
    }
    const auth = req.headers.authorization ?? '';
    if (!auth.startsWith('Bearer ') || !tokenOk(auth.slice(7))) {
      json(res, 401, { ok: false, error: 'Unauthorized' });
      return;
    }
    const name = decodeURIComponent(url.pathname.slice('/invoke/'.length));
    let body = '';
    for await (const chunk of req) body += chunk;
    let args = {};
    try {
      args = body ? JSON.parse(body) : {};
    } catch {
      json(res, 200, { ok: false, error: 'invalid JSON arguments' });
      return;
    }
    const handler = Object.hasOwn(commands, name) ? commands[name] : null;
    if (!handler) {
      log({ cmd: name, args, error: 'not found' });
      json(res, 200, { ok: false, error: `Command ${name} not found` });
      return;
    }
    try {
      const value = await handler(args ?? {});
      log({ cmd: name, args, value });
      json(res, 200, { ok: true, value: value ?? null });
    } catch (e) {
      const error = typeof e === 'string' ? e : String(e?.message ?? e);
      log({ cmd: name, args, error });
      json(res, 200, { ok: false, error });
    }
    return;
  }

  if (url.pathname === '/events') {
    if (!tokenOk(url.searchParams.get('token'))) {
      res.writeHead(401);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
    res.write(': connected\n\n');
    const entry = { res, label: url.searchParams.get('label') ?? 'main' };
    streams.add(entry);
    req.on('close', () => streams.delete(entry));
    return;
  }

  if (url.pathname === '/asset') {
    if (!tokenOk(url.searchParams.get('token'))) {
      res.writeHead(401);
      res.end();
      return;
    }
    const p = url.searchParams.get('path') ?? '';
    if (!p || !mayRead(p)) {
      res.writeHead(404);
      res.end();
      return;
    }
    sendFile(req, res, path.resolve(p), { range: true });
    return;
  }

  // Front-end assets; any other path is the page itself (client-side routes).
  const rel = path.normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, '');
  const file = path.join(dist, rel);
  if (rel && file.startsWith(dist + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) {
    sendFile(req, res, file);
    return;
  }
  sendFile(req, res, path.join(dist, 'index.html'));
});

server.listen(Number(process.env.KV_FAKE_PORT ?? 0), '127.0.0.1', () => {
  const { port } = server.address();
  process.stdout.write(`Serving http://127.0.0.1:${port}/?token=${token}\n`);
});

function stop() {
  for (const s of streams) s.res.end();
  server.closeAllConnections();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 500);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

// A stand-in front-end for the native window test: it exercises the host
// bridge from inside the web view and saves what it saw as a "snapshot"
// (probe-<label>.jpg in the application data folder) for the test to read.
const host = window.__KV_HOST__;
const seen = {};

function note(key, value) {
  seen[key] = value;
}

async function attempt(key, fn) {
  try {
    note(key, await fn());
  } catch (e) {
    note(key, 'rejected:' + (typeof e === 'string' ? e : 'non-text ' + String(e)));
  }
}

async function probe() {
  note('label', host.label);
  note('frozen', Object.isFrozen(host));
  await attempt('unknown', () => host.invoke('sdk_cleanup'));
  await attempt('version', () => host.invoke('plugin:app|version'));
  const video = await host.invoke('get_session_path');
  const url = host.fileUrl(video);
  await attempt('range', async () => {
    const r = await fetch(url, { headers: { Range: 'bytes=0-9' } });
    const body = await r.arrayBuffer();
    return r.status + ' ' + body.byteLength + ' ' + r.headers.get('Content-Range');
  });
  await attempt('passwd', async () => (await fetch(host.fileUrl('/etc/passwd'))).status);
  await attempt('duration', () => new Promise((resolve) => {
    const v = document.getElementById('video');
    v.addEventListener('loadedmetadata', () => resolve(Math.round(v.duration)));
    v.addEventListener('error', () => resolve('error ' + (v.error && v.error.code)));
    setTimeout(() => resolve('timeout'), 15000);
    v.src = url;
  }));
  const count = Number(localStorage.getItem('probe-count-' + host.label) || '0') + 1;
  localStorage.setItem('probe-count-' + host.label, String(count));
  note('runs', count);
  await attempt('events', () => new Promise((resolve) => {
    const off = host.listen('session-refresh', (m) => { off(); resolve(m.event); });
    if (host.label === 'report') {
      // The report asks for a refresh of itself through the backend.
      host.invoke('open_report_window', { path: video });
    } else {
      resolve('not tested');
    }
    setTimeout(() => resolve('timeout'), 10000);
  }));
  if (host.label === 'main') {
    // Native dialogs; the test closes each one as a user would cancel it.
    await attempt('dialogOpen', () => host.invoke('select_analysis_file'));
    await attempt('dialogSave', () => host.invoke('save_spliced_csv', { csvContent: 'a', suggestedName: 'x.csv' }));
  }
  const text = JSON.stringify(seen);
  const b64 = btoa(unescape(encodeURIComponent(text)));
  await host.invoke('save_face_snapshot', { base64Frame: 'data:application/json;base64,' + b64, filename: 'probe-' + host.label });
}

probe().catch((e) => {
  const b64 = btoa('probe failed: ' + String(e));
  host.invoke('save_face_snapshot', { base64Frame: b64, filename: 'probe-' + host.label });
});

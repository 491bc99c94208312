// The stand-in page's only script: shows the program's version through the
// same host bridge the real front-end uses.
(function () {
  var out = document.getElementById('version');
  var host = window.__KV_HOST__;
  if (!host) {
    var token = new URL(window.location.href).searchParams.get('token') || '';
    fetch('/invoke/plugin:app%7Cversion', { method: 'POST', headers: { Authorization: 'Bearer ' + token }, body: '{}' })
      .then(function (r) { return r.json(); })
      .then(function (a) { out.textContent = a.ok ? 'Version ' + a.value : ''; })
      .catch(function () {});
    return;
  }
  host.invoke('plugin:app|version').then(function (v) { out.textContent = 'Version ' + v; }, function () {});
})();

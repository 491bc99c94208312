// Injected into every page of the program's own windows before any page
// script runs. It gives the front-end exactly this: invoke a backend command,
// listen to backend events, turn a local path into a media URL, and the
// window's label. There is no other way into the host.
(function () {
  'use strict';
  if (window.location.protocol !== '@PAGE_SCHEME@:' || window.top !== window) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kvhost;
  if (!channel) return;
  var label = '@LABEL@';
  var listeners = new Map();

  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('Arguments are not JSON: ' + (e && e.message ? e.message : String(e)));
    }
    return channel.postMessage(message).then(function (reply) {
      var answer = JSON.parse(reply);
      if (answer.ok) return answer.value === undefined ? null : answer.value;
      throw answer.error;
    }, function (e) {
      throw (e && e.message) ? e.message : String(e);
    });
  }

  function listen(name, callback) {
    var key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    var entry = function (payload) { callback({ event: key, payload: payload }); };
    listeners.get(key).add(entry);
    return function () {
      var set = listeners.get(key);
      if (set) set.delete(entry);
    };
  }

  // Local media come from the program's media-only loopback server.
  function fileUrl(path) {
    return '@MEDIA_BASE@/asset?path=' + encodeURIComponent(String(path)) + '&token=@MEDIA_TOKEN@';
  }

  Object.defineProperty(window, '__KV_HOST_DISPATCH__', {
    value: function (name, payloadText) {
      var set = listeners.get(name);
      if (!set) return;
      var payload = null;
      try { payload = JSON.parse(payloadText); } catch (e) { payload = payloadText; }
      set.forEach(function (cb) {
        try { cb(payload); } catch (e) { console.error('Event listener failed:', e); }
      });
    },
    enumerable: false, writable: false, configurable: false,
  });

  Object.defineProperty(window, '__KV_HOST__', {
    value: Object.freeze({ invoke: invoke, listen: listen, fileUrl: fileUrl, label: label }),
    enumerable: false, writable: false, configurable: false,
  });
})();

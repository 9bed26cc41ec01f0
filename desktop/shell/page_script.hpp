// The script every bridged page gets before its own code runs. It offers the page
//   window.__TOVIRA__.invoke(command, args)        -> Promise of the JSON answer
//   window.__TOVIRA__.upload(command, bytes, headers) -> the same, with a raw body
//   window.__TOVIRA__.listen(event, callback)      -> a function that stops listening
// A failed command rejects with its failure text (a string). Events arrive through
// window.__TOVIRA_EVENT__, which the host calls with the event name and its payload.
#pragma once

namespace tovira_desktop::shell {

inline constexpr const char* kPageScript = R"JS((function () {
  if (window.__TOVIRA__) return;
  var listeners = {};
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovira;
  function invoke(command, args) {
    if (!handler) return Promise.reject("commands are not available in this window");
    var message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    return handler.postMessage(message).then(function (text) {
      var envelope = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(envelope, "err")) throw envelope.err;
      return envelope.ok;
    });
  }
  function upload(command, bytes, headers) {
    return fetch("tovira://localhost/__command/" + encodeURIComponent(command), {
      method: "POST", body: bytes, headers: headers || {}
    }).then(function (response) {
      return response.text().then(function (text) {
        if (response.ok) return JSON.parse(text);
        throw text;
      });
    });
  }
  function listen(event, callback) {
    (listeners[event] = listeners[event] || []).push(callback);
    return function () {
      var list = listeners[event] || [];
      var i = list.indexOf(callback);
      if (i >= 0) list.splice(i, 1);
    };
  }
  Object.defineProperty(window, "__TOVIRA_EVENT__", {
    value: function (event, payload) {
      (listeners[event] || []).slice().forEach(function (cb) {
        try { cb(payload); } catch (e) { console.error(e); }
      });
    }
  });
  Object.defineProperty(window, "__TOVIRA__", {
    value: Object.freeze({ invoke: invoke, upload: upload, listen: listen })
  });
})();)JS";

}  // namespace tovira_desktop::shell

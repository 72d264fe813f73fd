// The scripts the host puts into every page (top frame, document start).
//
// The page world gets window.glimwadeHost. It cannot talk to the shell by
// itself: the message handler lives in the host's private script world,
// where a small relay listens for the page's call events on the document,
// adds the frame's own address and forwards the call. Cross-origin frames
// cannot reach the top document, and the private world is never exposed to
// the page, so only the top page can call. The two worlds meet only through
// DOM events carrying JSON texts.
#include "platform/gtk/gtk_host.h"

namespace glimwade::gtk {

// Returns the JavaScript put into the page world. Its guard makes a second run a no-op once
// window.glimwadeHost exists, and the object is defined frozen, non-writable and non-configurable,
// so the page cannot replace it.
const char* page_api_script() {
  // Each invoke gets the next id from seq and sends {id, cmd, args}, with null or undefined args
  // sent as {}. When args cannot be stringified (a cycle), it rejects at once and nothing is sent.
  // Calls made before the first ready event are queued and flushed in order; later ready events
  // are ignored. A reply is matched to its call by id, and malformed or unknown replies are
  // dropped. An undefined value resolves as null. listen registers its handler before asking the
  // shell, removes it if the request is refused, and resolves to an unlisten function. A throwing
  // handler is rethrown from a timer, so dispatching goes on. The closing ping makes an already
  // installed relay announce ready.
  return R"JS((function () {
  'use strict';
  if (window.glimwadeHost) return;
  var doc = document;
  var parse = JSON.parse, stringify = JSON.stringify, P = Promise, CE = CustomEvent;
  var ready = false, queue = [], pending = new Map(), handlers = new Map(), seq = 0, hseq = 0;
  function send(detail) { doc.dispatchEvent(new CE('glimwade-host:call', { detail: detail })); }
  doc.addEventListener('glimwade-host:ready', function () {
    if (ready) return;
    ready = true;
    var q = queue; queue = [];
    for (var i = 0; i < q.length; i++) send(q[i]);
  });
  doc.addEventListener('glimwade-host:reply', function (e) {
    var m;
    try { m = parse(e.detail); } catch (_) { return; }
    var p = m && pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value === undefined ? null : m.value); else p.reject(String(m.error));
  });
  doc.addEventListener('glimwade-host:event', function (e) {
    var m;
    try { m = parse(e.detail); } catch (_) { return; }
    var h = m && handlers.get(m.id);
    if (!h || h.event !== m.event) return;
    try { h.fn({ event: m.event, id: m.id, payload: m.payload }); }
    catch (err) { setTimeout(function () { throw err; }, 0); }
  });
  function invoke(cmd, args) {
    return new P(function (resolve, reject) {
      var id = ++seq, detail;
      try {
        detail = stringify({ id: id, cmd: String(cmd), args: (args === undefined || args === null) ? {} : args });
      } catch (err) { reject(String(err && err.message || err)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      if (ready) send(detail); else queue.push(detail);
    });
  }
  function listen(event, fn) {
    var id = ++hseq, name = String(event);
    if (typeof fn !== 'function') return P.reject('listen needs a handler function');
    handlers.set(id, { event: name, fn: fn });
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      return function unlisten() {
        handlers.delete(id);
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      };
    }, function (err) { handlers.delete(id); throw err; });
  }
  function closeWindow() { return invoke('plugin:window|close', {}); }
  Object.defineProperty(window, 'glimwadeHost', {
    value: Object.freeze({ invoke: invoke, listen: listen, closeWindow: closeWindow }),
    writable: false, configurable: false, enumerable: false
  });
  doc.dispatchEvent(new CE('glimwade-host:ping'));
})();
)JS";
}

// Returns the relay for the host's private world. It installs nothing when the glimwadeBridge
// message handler is absent.
const char* bridge_relay_script() {
  // A call longer than MAX characters is never parsed: its id and command name are read from its
  // first 300 characters for an error reply. One whose start does not match the head pattern gets
  // no reply, so its promise stays pending. For cmd "x" and args {}, the message is the JSON text
  // of "x", a newline, the JSON text of the frame's href, a newline, 2, a newline and {}. A shell
  // answer such as {"ok":true} becomes {"id":5,"ok":true} for id 5. The relay fires ready on
  // install and on each ping, so the page gets it whichever script runs first. __glimwadeRelayEmit
  // is how the host pushes events to listen handlers.
  return R"JS((function () {
  'use strict';
  var w = window.webkit, handler = w && w.messageHandlers && w.messageHandlers.glimwadeBridge;
  if (!handler) return;
  var doc = document, parse = JSON.parse, stringify = JSON.stringify, CE = CustomEvent;
  function answer(id, a) {
    a.id = id;
    doc.dispatchEvent(new CE('glimwade-host:reply', { detail: stringify(a) }));
  }
  // The largest call (its JSON text) the shell takes; the shell holds the
  // same limit.
  var MAX = 1048576, head = /^\{"id":(\d+),"cmd":("(?:[^"\\]|\\.){0,256}")/;
  doc.addEventListener('glimwade-host:call', function (e) {
    if (typeof e.detail !== 'string') return;
    var m;
    if (e.detail.length > MAX) {
      // Answered without reading the whole text: only its start is looked at.
      var h = head.exec(e.detail.slice(0, 300));
      if (h) {
        var name = '?';
        try { name = String(parse(h[2])); } catch (_) {}
        answer(Number(h[1]), { ok: false, error: 'the call to ' + name + ' is too large (' + e.detail.length +
          ' characters; at most ' + MAX + ')' });
      }
      return;
    }
    // A text the relay cannot read or write again (one nested too deeply)
    // is answered like any other unreadable call, when its id can be read.
    var args;
    try {
      m = parse(e.detail);
      if (m && typeof m.id === 'number') args = stringify(m.args === undefined ? {} : m.args);
    } catch (_) {
      var start = head.exec(e.detail.slice(0, 300));
      if (start) answer(Number(start[1]), { ok: false, error: 'invalid call' });
      return;
    }
    if (!m || typeof m.id !== 'number') return;
    // One text, cheaper to carry to the shell than an object: the command,
    // the frame's address, the arguments' length, the arguments.
    var msg = stringify(String(m.cmd)) + '\n' + stringify(String(location.href)) + '\n' + args.length + '\n' + args;
    handler.postMessage(msg).then(function (text) {
      // The shell's answer is a JSON object's text: the call's id goes in
      // at its front, without reading the answer and writing it again.
      if (typeof text !== 'string' || text.charAt(0) !== '{' || text.charAt(1) !== '"') {
        answer(m.id, { ok: false, error: 'invalid answer from the shell' });
        return;
      }
      doc.dispatchEvent(new CE('glimwade-host:reply', { detail: '{"id":' + stringify(m.id) + ',' + text.slice(1) }));
    }, function (err) {
      answer(m.id, { ok: false, error: String(err && err.message || err) });
    });
  });
  doc.addEventListener('glimwade-host:ping', function () { doc.dispatchEvent(new CE('glimwade-host:ready')); });
  Object.defineProperty(window, '__glimwadeRelayEmit', {
    value: function (detail) { doc.dispatchEvent(new CE('glimwade-host:event', { detail: detail })); }
  });
  doc.dispatchEvent(new CE('glimwade-host:ready'));
})();
)JS";
}

}  // namespace glimwade::gtk

/*
 * Builds the JavaScript that a browser view gives its documents and translates the messages those
 * scripts send back. Three templates get a JSON configuration in place of %CONFIG%: one defines
 * the page objects, one numbers the frames, one reports page scripts that ran. Page calls then
 * come in by two roads. A synchronous call travels as a window.prompt, which ParseSyncPrompt turns
 * into a TSyncPageCall and SyncAnswerText answers while the page waits. Other calls go over the
 * web channel to TPageBridge, and results return by its callJsFunObj signal under the callback's
 * number. Only text formats join the two sides, so script and C++ must change together.
 */
#include "Hostara/browser/u_ExternalInf.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Hostara/browser/NativeSchemeHandler.h"
#include "platform/TextConv.h"

namespace hostara {

namespace {

// Entries stay in lower case because IsSyncPageFunction lowers only the name it is given. The page
// script has the same eleven names in its own SYNC array and picks the road by it: a listed name
// blocks in the prompt until the answer comes, any other goes to the channel and gives true at
// once. A name added to one list only would leave page and host disagreeing on whether the caller
// waits for a result.
const char* const kSyncNames[] = {"synccallfun", "getcontrolparams", "setcontrolparams", "runscript",
                                  "openqpbrowser", "screensnapshot", "registerfun", "openapp",
                                  "queryinfo", "get", "set"};

// The page side. %CONFIG% becomes a JSON object.
const char* const kPageScript = R"JS(
(function () {
  'use strict';
  var cfg = %CONFIG%;
  function trusted() {
    var p = location.protocol;
    if (p === 'native:') return true;
    if (p === 'file:') {
      for (var i = 0; i < cfg.files.length; i++) if (location.href.indexOf(cfg.files[i]) === 0) return true;
      return false;
    }
    return cfg.origins.indexOf(location.origin) >= 0;
  }
  if (!trusted()) return;
  // Requests of this page to the `native` scheme ask for the whole answer
  // as an envelope (the engine's scheme reply carries no status or
  // headers) and show the page status, status text, headers and body as the
  // plug-in gave them. File answers come plain, streamed (their status and
  // type are all they carry): the page sees them untouched. The envelope
  // has a content type of its own. "http(s)://native//x" goes to
  // native://x directly.
  (function () {
    var P = XMLHttpRequest.prototype;
    var open = P.open, send = P.send, setHeader = P.setRequestHeader;
    var rHeader = P.getResponseHeader, rAllHeaders = P.getAllResponseHeaders;
    function d(n) { return Object.getOwnPropertyDescriptor(P, n); }
    var rStatus = d('status').get, rReady = d('readyState').get, rText = d('responseText').get;
    var rStatusText = d('statusText').get, rResponse = d('response').get;
    var rType = d('responseType');
    var ENVELOPE = cfg.envelope;
    var states = new WeakMap(), watched = new WeakSet();
    // Known once the headers are in: a plain answer passes through.
    function plain(x, st) {
      if (st.plain === undefined && rReady.call(x) >= 2) {
        var t = rHeader.call(x, 'Content-Type');
        st.plain = !(t && String(t).toLowerCase().indexOf(ENVELOPE) === 0);
      }
      return st.plain === true;
    }
    // A plain asynchronous answer gets the response type the page asked for
    // (allowed until the body starts).
    function onState() {
      var st = states.get(this);
      if (st && st.async && rReady.call(this) === 2 && plain(this, st) && st.type !== '') {
        try { rType.set.call(this, st.type); } catch (e) {}
      }
    }
    var OWN = ['status', 'statusText', 'responseText', 'response', 'responseType', 'getResponseHeader',
               'getAllResponseHeaders'];
    function nativeTarget(url) {
      var abs;
      try { abs = new URL(String(url), location.href).href; } catch (e) { return null; }
      var m = /^https?:\/\/native\/\//i.exec(abs);
      if (m) return 'native://' + abs.substring(m[0].length);
      if (!/^native:/i.test(abs) || /^native:\/\/vlpas\//i.test(abs)) return null;
      return String(url);
    }
    function envelope(x, st) {
      if (st.env) return st.env;
      if (rReady.call(x) !== 4) return null;
      var e = null;
      if (rStatus.call(x) === 200) { try { e = JSON.parse(rText.call(x)); } catch (err) { e = null; } }
      if (!e || typeof e.status !== 'number') e = { status: 0, statusText: '', mimeType: '', headers: [], body: '' };
      var bin = atob(e.body || ''), bytes = new Uint8Array(bin.length);
      for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      var charset = /charset=([^;]+)/i.exec(e.mimeType || '');
      var text;
      try { text = new TextDecoder(charset ? charset[1].trim() : 'utf-8').decode(bytes); }
      catch (err) { text = new TextDecoder('utf-8').decode(bytes); }
      st.env = { status: e.status, statusText: e.statusText || '', mimeType: e.mimeType || '',
                 headers: Array.isArray(e.headers) ? e.headers : [], bytes: bytes, text: text };
      return st.env;
    }
    function header(env, name) {
      var n = String(name).toLowerCase(), found = [];
      env.headers.forEach(function (h) { if (String(h[0]).toLowerCase() === n) found.push(String(h[1])); });
      if (!found.length && n === 'content-type' && env.mimeType) found.push(env.mimeType);
      return found.length ? found.join(', ') : null;
    }
    function own(x, st) {
      function def(name, get, set) {
        Object.defineProperty(x, name, { configurable: true, enumerable: true, get: get, set: set });
      }
      def('status', function () {
        if (plain(x, st)) return rStatus.call(x);
        var e = envelope(x, st); return e ? e.status : 0;
      });
      def('statusText', function () {
        if (plain(x, st)) return rStatusText.call(x);
        var e = envelope(x, st); return e ? e.statusText : '';
      });
      def('responseText', function () {
        if (plain(x, st)) return rText.call(x);
        var e = envelope(x, st); return e ? e.text : '';
      });
      def('responseType', function () { return st.type; }, function (v) {
        if (!st.async) throw new DOMException('The response type cannot be changed for synchronous requests made from a document.', 'InvalidAccessError');
        st.type = String(v);
      });
      def('response', function () {
        if (plain(x, st)) return rResponse.call(x);
        var e = envelope(x, st);
        if (!e) return st.type === '' || st.type === 'text' ? '' : null;
        switch (st.type) {
          case 'json': try { return JSON.parse(e.text); } catch (err) { return null; }
          case 'arraybuffer': return e.bytes.buffer.slice(0);
          case 'blob': return new Blob([e.bytes], { type: e.mimeType });
          case 'document': return null;
          default: return e.text;
        }
      });
      Object.defineProperty(x, 'getResponseHeader', { configurable: true, writable: true, value: function (name) {
        if (plain(x, st)) return rHeader.call(x, name);
        var e = envelope(x, st);
        return e && e.status ? header(e, name) : null;
      } });
      Object.defineProperty(x, 'getAllResponseHeaders', { configurable: true, writable: true, value: function () {
        if (plain(x, st)) return rAllHeaders.call(x);
        var e = envelope(x, st);
        if (!e || !e.status) return '';
        var lines = e.headers.map(function (h) { return String(h[0]).toLowerCase() + ': ' + h[1] + '\r\n'; });
        if (e.mimeType && header({ headers: e.headers, mimeType: '' }, 'content-type') === null) {
          lines.unshift('content-type: ' + e.mimeType + '\r\n');
        }
        return lines.join('');
      } });
    }
    P.open = function (method, url) {
      var args = Array.prototype.slice.call(arguments);
      var target = arguments.length >= 2 ? nativeTarget(url) : null;
      var self = this;
      OWN.forEach(function (n) { delete self[n]; });
      if (target !== null) {
        args[1] = target;
        var st = { env: null, plain: undefined, type: '', async: arguments.length < 3 || !!arguments[2] };
        states.set(this, st);
        own(this, st);
        if (!watched.has(this)) {
          watched.add(this);
          this.addEventListener('readystatechange', onState);
        }
      } else {
        states.delete(this);
      }
      return open.apply(this, args);
    };
    P.send = function () {
      var st = states.get(this);
      if (st) {
        st.env = null;
        st.plain = undefined;
        if (st.async) rType.set.call(this, '');
        setHeader.call(this, 'X-VL-Envelope', '1');
      }
      return send.apply(this, arguments);
    };
  })();
  var SYNC = ['synccallfun', 'getcontrolparams', 'setcontrolparams', 'runscript', 'openqpbrowser',
              'screensnapshot', 'registerfun', 'openapp', 'queryinfo', 'get', 'set'];
  var callbacks = Object.create(null);
  var lastNo = 0, syncSeq = 0, bridge = null, queue = [];
  function newCallerNo() {
    do { lastNo = (lastNo + 1) | 0; } while (lastNo === 0 || callbacks[lastNo]);
    return lastNo;
  }
  function convert(name, args, self, sync) {
    var isReg = name.toLowerCase() === 'registerfun';
    var out = [], callerNo = 0, taken = false;
    for (var i = 0; i < args.length; i++) {
      var a = args[i];
      if (typeof a === 'string') out.push([4, a]);
      else if (typeof a === 'number') out.push((a === (a | 0)) ? [0, a] : [3, a]);
      else if (typeof a === 'boolean') out.push([1, a]);
      else if (a instanceof Date) out.push([3, a.getTime()]);
      else if (typeof a === 'function') {
        if (!taken && (!sync || isReg)) {
          taken = true;
          callerNo = newCallerNo();
          callbacks[callerNo] = { fn: a, self: self, reg: isReg };
          out.push([4, a.name ? a.name : 'AnonymFun']);
        } else out.push(null);
      } else if (a !== null && typeof a === 'object') out.push([4, '']);
      else out.push(null);
    }
    return { args: out, callerNo: callerNo };
  }
  function deliver(callerNo, valuesJson) {
    var rec = callbacks[callerNo];
    if (!rec) return;
    if (!rec.reg) delete callbacks[callerNo];
    var values = [];
    try { values = JSON.parse(valuesJson); } catch (e) {}
    rec.fn.apply(rec.self, values);
  }
  // The engine's prompt as it was before any page script ran: a page that
  // replaces window.prompt neither sees nor breaks synchronous calls.
  var ask = window.prompt.bind(window);
  var MARK = '\u0001vl-sync\u0001';
  function syncCall(name, conv) {
    var seq = ++syncSeq;
    try {
      // The engine cuts a prompt's text, not its default value: the call
      // goes there.
      var r = ask(MARK + cfg.token, seq + '\n' + encodeURIComponent(name) + '\n' + conv.callerNo + '\n' +
                  encodeURIComponent(JSON.stringify(conv.args)));
      if (typeof r !== 'string') return undefined;
      r = JSON.parse(r);
      if (!r || r.seq !== seq || !r.ok) return undefined;
      return r.answer;
    } catch (e) {
      return undefined;
    }
  }
  // The view hears of this document before any of its scripts runs.
  syncCall(cfg.documentCame, { args: [], callerNo: 0 });
  function call(name, self, args) {
    var sync = SYNC.indexOf(name.toLowerCase()) >= 0;
    var conv = convert(name, args, self, sync);
    if (sync) return syncCall(name, conv);
    var text = JSON.stringify(conv.args);
    if (bridge) bridge.call(name, text, conv.callerNo);
    else queue.push([name, text, conv.callerNo]);
    return true;
  }
  function makeObject(names) {
    var o = {};
    names.forEach(function (n) {
      Object.defineProperty(o, n, {
        value: function () { return call(n, this, Array.prototype.slice.call(arguments)); },
        writable: false, enumerable: true, configurable: false
      });
    });
    return Object.freeze(o);
  }
  function define(name, value) {
    try {
      Object.defineProperty(window, name, { value: value, writable: false, enumerable: true, configurable: false });
    } catch (e) {}
  }
  define('external', makeObject(['CallFun', 'SyncCallFun', 'LoadScript', 'CallScript', 'RunScript', 'OpenQpbrowser']));
  define('Form', makeObject(['MoveWindow', 'Max', 'Min', 'Close', 'ModalResult', 'Show', 'Get', 'Set']));
  define('Orlath', makeObject(['GetControlParams', 'SetControlParams', 'Show', 'ScreenSnapshot', 'PopBubble',
                               'RegisterFun', 'CallRegFun', 'OpenApp', 'QueryInfo', 'Get', 'Set']));
  function nativeObject(objName, plugin) {
    var key = '$' + objName;
    Object.defineProperty(window, objName, {
      configurable: false, enumerable: false,
      get: function () {
        if (window[key] !== undefined) return window[key];
        if (typeof window.Ajax === 'undefined') {
          var x = new XMLHttpRequest();
          x.open('GET', cfg.ajax, false);
          x.send();
          if (x.status >= 200 && x.status <= 299) (0, eval)(x.responseText);
        }
        if (typeof window.nrequire !== 'function') return undefined;
        window[key] = window.nrequire(plugin);
        return window[key];
      },
      set: function (v) { window[key] = v; }
    });
  }
  if (cfg.ajax && cfg.vlnative) nativeObject('vlnative', cfg.vlnative);
  if (cfg.ajax && cfg.vlapp) nativeObject('vlapp', cfg.vlapp);
  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) { setTimeout(connect, 5); return; }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var b = channel.objects.vlhost;
      b.callJsFunObj.connect(deliver);
      bridge = b;
      var q = queue; queue = [];
      q.forEach(function (c) { b.call(c[0], c[1], c[2]); });
    });
  }
  connect();
})();
)JS";

// Frame ids of plug-in calls. %CONFIG% becomes a JSON object. In the
// view's trusted top page the script keeps the frames of the page's own
// origin under a name only the view knows (`key`): a frame takes an id there
// when its document is made and sends it with its `native:` requests (the
// header `header`); the view runs a plug-in's script for that id through
// the top page, in that frame's document, and nowhere once the frame is
// gone or shows another document. A frame of another origin reaches neither
// the top page nor an id. The engine runs this script only in documents it
// loads; a frame whose document it does not load (no address, or
// about:blank) is taken in when its `load` event passes the document around
// it (for a frame of that document's markup before the next inline script;
// for one that a script inserts within that insertion, before the frame's
// own `load` listeners), when a hooked insertion method returns, when an
// editing command (`execCommand`) sends its `input` event or returns, or
// when it is first reached by `contentWindow` or `contentDocument`. So it
// has its id before the page can write into it, whichever way the page
// reaches it then (also `frames[name]` or `window[index]`); a mutation event
// listener inside an editing command is the one road before that. Such a
// frame's address has no origin of its own: its document's origin
// (`window.origin`) is its parent's.
const char* const kFrameScript = R"JS(
(function () {
  'use strict';
  var cfg = %CONFIG%;
  var reg = null;
  // Marks the `native:` requests of window `w` with the id in `state`.
  function mark(w, state) {
    var P = w.XMLHttpRequest.prototype, open = P.open, send = P.send, setHeader = P.setRequestHeader;
    var marked = new WeakSet();
    P.open = function (method, url) {
      var abs = '';
      try { abs = new URL(String(url), w.document.baseURI).href; } catch (e) {}
      if (/^(native:|https?:\/\/native\/\/)/i.test(abs)) marked.add(this); else marked.delete(this);
      return open.apply(this, arguments);
    };
    P.send = function () {
      if (marked.has(this)) setHeader.call(this, cfg.header, String(state.id));
      return send.apply(this, arguments);
    };
  }
  // A frame that loads in document `d` is taken in as its `load` event
  // passes the document (capture phase), before any listener of the frame
  // or of its element: a frame of the document's markup before the next
  // inline script, a frame that a script inserts within that insertion.
  // (A `load` event does not reach the window. An editing command holds the
  // event back until it has returned: its `input` event and `execCommand`
  // itself are watched instead.)
  var listened = new WeakSet();
  function listen(d) {
    if (!d || listened.has(d)) return;
    listened.add(d);
    d.addEventListener('load', function (e) {
      var t = e.target;
      try {
        if (t && (t.localName === 'iframe' || t.localName === 'frame')) adopt(t.contentWindow);
      } catch (err) {}
    }, true);
  }
  // Takes in window `w` (a frame of this page) once it is reached.
  function adopt(w) {
    var state = w ? reg.claim(w) : null;
    if (!state) return;
    mark(w, state);
    watch(w);
  }
  // The frames that window `w`'s documents load, insert or reach are taken
  // in.
  function watch(w) {
    try { listen(w.document); } catch (e) {}
    var scan = function () {
      try { for (var i = 0; i < w.length; i++) adopt(w[i]); } catch (e) {}
    };
    // An editing command tells its `input` listeners before it returns.
    try { w.addEventListener('input', scan, true); } catch (e) {}
    var after = function (P, name) {
      var f = P && P[name];
      if (typeof f !== 'function') return;
      P[name] = function () {
        try { return f.apply(this, arguments); } finally { scan(); }
      };
    };
    [['Node', ['appendChild', 'insertBefore', 'replaceChild']],
     ['Element', ['append', 'prepend', 'after', 'before', 'replaceWith', 'replaceChildren',
                  'insertAdjacentElement', 'insertAdjacentHTML']],
     ['CharacterData', ['after', 'before', 'replaceWith']],
     ['Document', ['append', 'prepend', 'replaceChildren', 'write', 'writeln', 'execCommand']],
     ['DocumentFragment', ['append', 'prepend', 'replaceChildren']],
     ['Range', ['insertNode', 'surroundContents']]].forEach(function (e) {
      var P = w[e[0]] && w[e[0]].prototype;
      e[1].forEach(function (n) { if (Object.prototype.hasOwnProperty.call(P || {}, n)) after(P, n); });
    });
    ['innerHTML', 'outerHTML'].forEach(function (n) {
      var P = w.Element && w.Element.prototype;
      var d = P && Object.getOwnPropertyDescriptor(P, n);
      if (!d || !d.set || !d.configurable) return;
      Object.defineProperty(P, n, {
        configurable: true, enumerable: d.enumerable, get: d.get,
        set: function (v) { try { d.set.call(this, v); } finally { scan(); } }
      });
    });
    ['HTMLIFrameElement', 'HTMLFrameElement'].forEach(function (n) {
      var P = w[n] && w[n].prototype;
      var win = P && Object.getOwnPropertyDescriptor(P, 'contentWindow');
      if (!win || !win.get) return;
      ['contentWindow', 'contentDocument'].forEach(function (prop) {
        var d = Object.getOwnPropertyDescriptor(P, prop);
        if (!d || !d.get || !d.configurable) return;
        var get = d.get;
        Object.defineProperty(P, prop, {
          configurable: true, enumerable: d.enumerable,
          get: function () {
            try { adopt(win.get.call(this)); } catch (e) {}
            return get.call(this);
          }
        });
      });
    });
  }
  if (window === window.top) {
    var p = location.protocol, ok = p === 'native:';
    if (p === 'file:') cfg.files.forEach(function (f) { if (location.href.indexOf(f) === 0) ok = true; });
    else if (!ok) ok = cfg.origins.indexOf(location.origin) >= 0;
    if (!ok || typeof WeakRef !== 'function') return;
    var base = (Math.floor(Math.random() * 0x7fffff) + 1) * 0x100000, next = 0, frames = new Map();
    var origin = window.origin;
    // Per script world of a frame (its own request prototype): its id and
    // the document that has it.
    var states = new WeakMap();
    var live = function (r) {
      var w = r.win.deref(), d = r.doc.deref();
      try { return !!w && !!d && !w.closed && w.document === d; } catch (e) { return false; }
    };
    var add = function (w) {
      var d;
      try {
        if (!w || w === window || w.top !== window || w.origin !== origin) return 0;
        d = w.document;
      } catch (e) { return 0; }
      frames.forEach(function (r, id) { if (!live(r)) frames.delete(id); });
      var id = base + (++next);
      frames.set(id, { win: new WeakRef(w), doc: new WeakRef(d) });
      return id;
    };
    reg = Object.freeze({
      add: add,
      // An id for frame `w`'s document unless it has one. Answers the state
      // to mark the frame's requests with when its script world has none
      // yet; a world already marked only takes the new id.
      claim: function (w) {
        var d, proto;
        try { d = w.document; proto = w.XMLHttpRequest.prototype; } catch (e) { return null; }
        var state = states.get(proto);
        if (state && state.doc.deref() === d) return null;
        var id = add(w);
        if (!id) return null;
        if (state) {
          state.id = id;
          state.doc = new WeakRef(d);
          listen(d);
          return null;
        }
        state = { id: id, doc: new WeakRef(d) };
        states.set(proto, state);
        return state;
      },
      run: function (id, code) {
        var r = frames.get(id);
        if (!r) return;
        if (!live(r)) { frames.delete(id); return; }
        try { r.win.deref().eval(code); } catch (e) {}
      }
    });
    Object.defineProperty(window, cfg.key, { value: reg, writable: false, enumerable: false, configurable: false });
    watch(window);
    return;
  }
  try {
    if (window.top.location.origin !== location.origin) return;
    reg = window.top[cfg.key] || null;
  } catch (e) { return; }
  if (reg) adopt(window);
})();
)JS";

// The page scripts a document runs. %CONFIG% becomes a JSON object. A
// script's `load` event passes the document (capture phase) right after the
// script ran, before the parser goes on and before any listener of the
// page's (whose own capture listeners on the document come later, and a
// `load` event does not reach the window). A script element the document
// never ran (one written by `innerHTML`) sends no `load` event.
//
// Some `load` events never pass the document: that of a script taken out of
// the document before it loaded, and that of a script in a shadow root (the
// event is not composed). And document.open() (also the implicit one of a
// document.write() after the load) removes every listener of the document.
// So the script also watches the document's tree: every script element
// that comes into it, or into an open shadow root in it, gets a listener of
// its own, and every change of a document's children puts that document's
// listener back. The documents of frames of the same origin (a blank frame
// among them) are watched so too, from here as well as by their own copy of
// this script. One event is named once; nodes of another frame's document
// are told by their names (their constructors are that frame's).
const char* const kScriptRunScript = R"JS(
(function () {
  'use strict';
  var cfg = %CONFIG%;
  var ask = window.prompt.bind(window), seq = 0;
  var named = new WeakSet(), watched = new WeakSet(), observed = new WeakSet();
  var HTML = 'http://www.w3.org/1999/xhtml';
  function isElement(n, name) { return n.nodeType === 1 && n.namespaceURI === HTML && n.localName === name; }
  function ran(e) {
    var t = e.target;
    if (!t || !isElement(t, 'script') || named.has(e)) return;
    named.add(e);
    var src = String(t.src || '');
    if (!/^https?:/i.test(src) || !/\.pas$/i.test(src.split(/[?#]/)[0])) return;
    try {
      ask(cfg.marker + cfg.token, (++seq) + '\n' + encodeURIComponent(cfg.name) + '\n0\n' +
          encodeURIComponent(JSON.stringify([[4, src]])));
    } catch (err) {}
  }
  function listen(doc) { doc.addEventListener('load', ran, true); }
  function watchScript(s) {
    if (watched.has(s)) return;
    watched.add(s);
    s.addEventListener('load', ran, true);
  }
  function adopt(frame) {
    var doc = null;
    try { doc = frame.contentDocument; } catch (err) {}
    if (doc) observe(doc);
  }
  function watchFrame(frame) {
    if (watched.has(frame)) return;
    watched.add(frame);
    frame.addEventListener('load', function () { adopt(frame); }, true);
    adopt(frame);
  }
  var observer = new MutationObserver(function (records) {
    for (var i = 0; i < records.length; ++i) {
      var target = records[i].target;
      var doc = target.nodeType === 9 ? target : target.ownerDocument;
      if (doc) listen(doc);
      var added = records[i].addedNodes;
      for (var j = 0; j < added.length; ++j) scan(added[j]);
    }
  });
  function observe(root) {
    if (observed.has(root)) return;
    observed.add(root);
    if (root.nodeType === 9) listen(root);
    observer.observe(root, { childList: true, subtree: true });
    scan(root);
  }
  function look(n) {
    if (isElement(n, 'script')) watchScript(n);
    if (isElement(n, 'iframe') || isElement(n, 'frame')) watchFrame(n);
    if (n.nodeType === 1 && n.shadowRoot) observe(n.shadowRoot);
  }
  function scan(node) {
    look(node);
    if (typeof node.querySelectorAll !== 'function') return;
    var all = node.querySelectorAll('*');
    for (var i = 0; i < all.length; ++i) look(all[i]);
  }
  observe(document);
})();
)JS";

// A JSON text inside a script: keep "</" and the line separators out.
std::string ScriptSafeJson(const nlohmann::json& value) {
  // The dump is compact (-1) and keeps non-ASCII characters as raw UTF-8 (the false), which is why
  // the separators are looked for as bytes below. The replace handler puts U+FFFD where the input
  // is not valid UTF-8; the default handler would throw, and one bad byte in a path would cost the
  // whole script.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string safe;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') safe += "\\u003c";
    else if (text.compare(i, 3, "\xE2\x80\xA8") == 0) { safe += "\\u2028"; i += 2; }
    else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) { safe += "\\u2029"; i += 2; }
    else safe += text[i];
  }
  // The text is both JSON and a JavaScript expression, so callers paste it without quotes around
  // it: an object becomes the cfg literal, a string brings its own quotes.
  return safe;
}

// Reads the client half of Qt's web channel from the Qt resource system. BuildPageObjectScript
// puts it ahead of the page script, whose connect() may need QWebChannel straight away. If the
// resource cannot be opened the text is empty and the page script is built all the same:
// synchronous calls go by the prompt and need no channel, but the others wait in the page's queue
// until connect() has its bridge.
std::string ChannelClientScript() {
  QFile file(":/qtwebchannel/qwebchannel.js");
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

}  // namespace

// Ignores case, as the page script does with toLowerCase(): SyncCallFun matches, CallFun does not.
// The object that the function was called on plays no part, so Get is synchronous on Form and on
// Orlath alike.
bool IsSyncPageFunction(const std::string& name) {
  const std::string l = platform::LowerCase(name);
  return std::any_of(std::begin(kSyncNames), std::end(kSyncNames), [&](const char* n) { return l == n; });
}

// The script first tests the page's address and leaves without defining anything when it does not
// fit: native: passes, a file: address must begin with one of the file prefixes, and other pages
// need their exact origin in the list. The lists are copied into the text here, so a later change
// of the configuration takes effect only through a script built and installed anew.
std::string BuildPageObjectScript(const TPageScriptConfig& config) {
  // A list of pairs that each start with a string becomes a JSON object. The names on the left are
  // what the script reads as cfg.token, cfg.files and so on; a key renamed on one side only turns
  // up in the page as undefined. An empty ajax leaves out both vlnative and vlapp, while an empty
  // address of one leaves out that object alone. envelope is the content type by which the script
  // tells a wrapped answer from a plain one.
  nlohmann::json cfg = {{"token", config.token},
                        {"origins", config.trustedOrigins},
                        {"files", config.trustedFilePrefixes},
                        {"ajax", config.ajaxScriptUrl},
                        {"vlnative", config.vlnativeUrl},
                        {"vlapp", config.vlappUrl},
                        {"envelope", kEnvelopeMimeType},
                        {"documentCame", kDocumentCameCall}};
  const std::string safe = ScriptSafeJson(cfg);
  std::string script = kPageScript;
  // 8 is the length of %CONFIG%. Only the first mark is replaced and the inserted text is not
  // searched again, so a configured value that contains the mark stays as it is. In a template
  // without the mark, find() would give npos and replace() would throw std::out_of_range.
  script.replace(script.find("%CONFIG%"), 8, safe);
  // The channel's client and the page objects share one function, so the
  // page sees no QWebChannel of ours.
  return "(function(){\n" + ChannelClientScript() + "\n" + script + "\n})();\n";
}

// What the script does depends on where it runs. In a top page that passes the address test it
// puts a frozen registry (add, claim, run) under window[key]. In a frame it compares its origin
// with the top page's, fetches that registry and claims an id for its document. Ids are counted up
// from a random multiple of 0x100000: with the smallest base, 1048576, the first id is 1048577.
std::string BuildFrameScript(const TPageScriptConfig& config) {
  // key must be the same text that FrameRunScript is given later, since that call finds the
  // registry by this window property. origins and files matter in the top page only; a frame is
  // measured against the top page's origin instead. There is no token because this script sends no
  // prompt.
  const nlohmann::json cfg = {{"key", config.frameKey},
                              {"header", kFrameHeader},
                              {"origins", config.trustedOrigins},
                              {"files", config.trustedFilePrefixes}};
  std::string script = kFrameScript;
  // No outer function is added as for the page objects: the template is already a function called
  // in place, and it declares nothing outside itself.
  script.replace(script.find("%CONFIG%"), 8, ScriptSafeJson(cfg));
  return script;
}

// The script reports a script element when its load event shows that it ran, and only if its
// address is http or https and its path ends in .pas, in either case of letters. Query and
// fragment are cut off before that test, so a.pas?v=2 counts and a.js?x=.pas does not.
std::string BuildScriptRunScript(const TPageScriptConfig& config) {
  // The report has the form of a synchronous call, so ParseSyncPrompt reads it too: marker and
  // token make the message, name is the function, the callback number is 0 and the argument is the
  // address as [[4,src]]. The prompt's answer is ignored. The page-object template spells the
  // marker out as MARK, so kSyncPromptMarker must stay the same text. This script counts its own
  // seq from 1, hence a seq does not identify a call across both scripts.
  const nlohmann::json cfg = {{"token", config.token}, {"marker", kSyncPromptMarker}, {"name", kScriptRanCall}};
  std::string script = kScriptRunScript;
  script.replace(script.find("%CONFIG%"), 8, ScriptSafeJson(cfg));
  return script;
}

// Gives the text to run in the view's top page. FrameRunScript("k", 1048577, "f()") yields
// (function (r) { if (r) r.run(1048577, "f()"); })(window["k"]); and does nothing in a page
// without the registry. run() skips and forgets an id whose frame is gone or shows another
// document, and it swallows what the code throws, so neither case is reported back.
std::string FrameRunScript(const std::string& frameKey, int64_t frameId, const std::string& code) {
  // An id can need more than 32 bits: the script's base goes up to 0x7fffff * 0x100000, just under
  // 2^43, which int64_t and a JavaScript number both hold exactly. The code goes in as a string
  // literal with its quotes and line breaks escaped, and eval() in the frame gets the original
  // text back.
  return "(function (r) { if (r) r.run(" + std::to_string(frameId) + ", " + ScriptSafeJson(code) + "); })(window[" +
         ScriptSafeJson(frameKey) + "]);";
}

// Separates a page's call from a prompt meant for the user. Only the start of the message is
// looked at; a true result does not mean that ParseSyncPrompt will accept the call.
bool IsSyncPrompt(const QString& text) { return text.startsWith(QLatin1String(kSyncPromptMarker)); }

std::optional<TSyncPageCall> ParseSyncPrompt(const QString& text, const QString& defaultValue) {
  if (!IsSyncPrompt(text)) return std::nullopt;
  const QStringList lines = defaultValue.split(QLatin1Char('\n'));
  // Name and arguments arrive percent-encoded, where a line break is %0A, so their content cannot
  // add lines. split() keeps empty parts: a call with an empty name still has four lines and
  // passes this test.
  if (lines.size() != 4) return std::nullopt;
  // A failed conversion yields 0, and 0 is also a genuine callerNo (no callback), so the flags are
  // needed to tell a bad number from one that was sent.
  bool seqOk = false, callerOk = false;
  TSyncPageCall call;
  // All that follows the marker is the token, taken as it stands. It is tested for being empty
  // below, so a message of the marker alone is not a call.
  call.token = text.mid(static_cast<qsizetype>(std::strlen(kSyncPromptMarker))).toStdString();
  call.seq = lines[0].toLongLong(&seqOk);
  // The scripts send this field as encodeURIComponent output, which is pure ASCII, so toLatin1()
  // loses nothing. The decoded bytes are UTF-8: %E4%B8%AD becomes the three bytes of one
  // character.
  call.name = QByteArray::fromPercentEncoding(lines[1].toLatin1()).toStdString();
  // The page numbers callbacks as signed 32-bit integers, passing over 0 and numbers still in use.
  // After 2147483647 comes -2147483648, so a negative number is valid. Among the synchronous
  // functions only RegisterFun can send one other than 0.
  call.callerNo = lines[2].toInt(&callerOk);
  // Kept as text; whether it is valid JSON is not checked here. The page writes one entry per
  // argument, a type tag and the value: 2 becomes [0,2], true [1,true], 1.5 [3,1.5] and "x"
  // [4,"x"]. A whole number beyond 32 bits, such as 3000000000, gets tag 3, as does a Date with
  // its milliseconds. null and undefined become null.
  call.argsJson = QByteArray::fromPercentEncoding(lines[3].toLatin1()).toStdString();
  if (!seqOk || !callerOk || call.token.empty()) return std::nullopt;
  return call;
}

// Makes the message half of a call, the part ParseSyncPrompt takes the token from. An empty token
// gives the bare marker, which the parser turns down.
QString SyncPromptText(const std::string& token) {
  return QLatin1String(kSyncPromptMarker) + QString::fromStdString(token);
}

// Writes the four lines in the order the parser reads them. Seq 3, name Get, callerNo 0 and
// arguments [[4,"a b"]] give 3, Get, 0 and %5B%5B4%2C%22a%20b%22%5D%5D, the same text the page's
// syncCall() would make. The token is not part of it, as it belongs to the message.
QString SyncPromptValue(const TSyncPageCall& call) {
  // encodeURIComponent leaves A-Z a-z 0-9 - _ . ! ~ * ' ( ) as they are.
  const QByteArray keep = "-_.!~*'()";
  auto encode = [&](const std::string& s) {
    // The UTF-8 bytes are what gets escaped, as in the page, so the result is ASCII and
    // fromLatin1() is exact. A line break turns into %0A, which keeps the value at four lines.
    return QString::fromLatin1(QByteArray::fromStdString(s).toPercentEncoding(keep));
  };
  return QString::number(call.seq) + '\n' + encode(call.name) + '\n' + QString::number(call.callerNo) + '\n' +
         encode(call.argsJson);
}

// Makes the text that the prompt returns to the page. syncCall() there accepts it only if seq
// equals the number it sent and ok is true; otherwise the page's function returns undefined. So
// nullopt reaches the page as undefined, while an empty string is a real answer and arrives as an
// empty string.
QString SyncAnswerText(int64_t seq, const std::optional<std::string>& answer) {
  nlohmann::json out = {{"seq", seq}, {"ok", answer.has_value()}};
  // The answer is stored as a JSON string even when its text is JSON itself, so the page's code
  // receives a string and has to parse it on its own.
  if (answer) out["answer"] = *answer;
  // ScriptSafeJson is not needed, because the page hands this text to JSON.parse and it never
  // becomes script source. Invalid UTF-8 in an answer is replaced; with the default handler it
  // would throw here, and there would be no text to return.
  return QString::fromStdString(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// As with other QObjects, a parent owns the bridge and deletes it. The page script looks for the
// object as vlhost in the channel, so it has to be registered under that name for calls to arrive.
TPageBridge::TPageBridge(CallFn fn, QObject* parent) : QObject(parent), fn_(std::move(fn)) {}

// The page invokes this over the channel for names outside its SYNC list and gets true without
// waiting. A result goes back through callJsFunObj with callerNo and a JSON array of values; the
// page's deliver() calls the stored function with them and then forgets it, unless RegisterFun
// stored it. A result for callerNo 0 finds no function and is ignored. Calls made before the
// channel was up are queued in the page and arrive here in their order.
void TPageBridge::call(const QString& name, const QString& argsJson, int callerNo) {
  // With no handler set the call is dropped, and the page cannot tell, since it was given true
  // either way.
  if (fn_) fn_(name, argsJson, callerNo);
}

}  // namespace hostara

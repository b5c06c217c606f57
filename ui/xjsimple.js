// xjsimple.js: what both pages share: the script bridge, the string table, the cloud RPC call and
// the busy marker. Pages register their start function with xjs.page(start, options); it runs
// once, when the document is ready.
//
// Every bridge call is guarded (xjs.call): the bridge throws for unknown methods and wrong
// argument counts, and a page must go on after logging it. Texts that come from the cloud or the
// bridge reach the document only as text (textContent), never as markup.
(function () {
  'use strict';

  // The client identifier sent with loginUser and createUser.
  var CLIENT_ID = 'QbPc7Rk2Lm9Xw4Tz8Vn3Hs';
  // Fields whose values never reach a log line in clear.
  var SECRET_FIELDS = ['valtoken', 'oauth_token_secret', 'password'];
  var MASK = 'XXXXXXXXXXXX';

  var state = {
    bridge: null,
    svcurl: '',
    valtoken: null,
    services: {}, // "deviceid/serviceid" -> API URL of a service known to be online
    inFlight: 0,
    start: null,
    secure: false,
    started: false,
  };

  function consoleLog(text) {
    if (window.console && window.console.log) window.console.log(text);
  }

  function log(text) {
    var b = state.bridge;
    if (b && typeof b.log === 'function') {
      try {
        b.log(String(text));
        return;
      } catch (e) {
        consoleLog('bridge log failed: ' + e.message);
      }
    }
    consoleLog(String(text));
  }

  // Calls a bridge method: {ok, value}; a missing bridge or a failing call is logged.
  function invoke(name, args) {
    var b = state.bridge;
    if (!b) {
      log('Bridge call ' + name + ' failed: no bridge');
      return { ok: false };
    }
    try {
      return { ok: true, value: b[name].apply(b, args) };
    } catch (e) {
      log('Bridge call ' + name + ' failed: ' + (e && e.message ? e.message : e));
      return { ok: false };
    }
  }

  // The value of a bridge call, or undefined when it failed.
  function call(name) {
    return invoke(name, Array.prototype.slice.call(arguments, 1)).value;
  }

  // Whether a bridge call went through.
  function callOk(name) {
    return invoke(name, Array.prototype.slice.call(arguments, 1)).ok;
  }

  function userProperty(name) {
    var v = call('getUserProperty', name);
    return v === undefined ? null : v;
  }

  function setUserProperty(name, value) {
    call('setUserProperty', name, String(value));
  }

  // The text of a key, its placeholders %1, %2, ... and {0}, {1}, ... replaced by the arguments
  // in order; a key the table lacks answers the key itself.
  function str(key) {
    var table = window.xjl || {};
    var text = Object.prototype.hasOwnProperty.call(table, key) ? String(table[key]) : key;
    var args = Array.prototype.slice.call(arguments, 1);
    return text.replace(/%(\d+)|\{(\d+)\}/g, function (whole, pct, brace) {
      var i = pct !== undefined ? Number(pct) - 1 : Number(brace);
      return i >= 0 && i < args.length ? String(args[i]) : whole;
    });
  }

  // Fills the texts of a document: data-xjl (content), data-xjl-hint (placeholder) and
  // data-xjl-title (title) name keys of the table.
  function applyStrings(root) {
    var scope = root || document;
    scope.querySelectorAll('[data-xjl]').forEach(function (el) {
      el.textContent = str(el.getAttribute('data-xjl'));
    });
    scope.querySelectorAll('[data-xjl-hint]').forEach(function (el) {
      el.setAttribute('placeholder', str(el.getAttribute('data-xjl-hint')));
    });
    scope.querySelectorAll('[data-xjl-title]').forEach(function (el) {
      el.setAttribute('title', str(el.getAttribute('data-xjl-title')));
    });
  }

  function escapeXML(text) {
    return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  }

  // A log copy of an answer or a request with the secret fields' values masked, in both the JSON
  // ("name":"value") and the XML (<name>value</name>) forms.
  function maskSecrets(text) {
    var out = String(text);
    SECRET_FIELDS.forEach(function (f) {
      out = out.replace(new RegExp('("' + f + '"\\s*:\\s*)"(?:[^"\\\\]|\\\\.)*"', 'g'),
        '$1"' + MASK + '"');
      out = out.replace(new RegExp('(<' + f + '>)[^<]*(</' + f + '>)', 'g'), '$1' + MASK + '$2');
    });
    return out;
  }

  function showBusy() {
    var marker = document.getElementById('xj-busy');
    if (marker) marker.hidden = state.inFlight === 0;
  }

  function envelope(method, args) {
    var body = '<soapenv:Envelope><soapenv:Body><' + method + '>';
    var hasToken = false;
    Object.keys(args).forEach(function (name) {
      if (name === 'valtoken') hasToken = true;
      body += '<' + name + '>' + escapeXML(args[name]) + '</' + name + '>';
    });
    if (!hasToken && state.valtoken) body += '<valtoken>' + escapeXML(state.valtoken) + '</valtoken>';
    return body + '</' + method + '></soapenv:Body></soapenv:Envelope>';
  }

  function rpcURL(args) {
    var key = args.deviceid !== undefined && args.serviceid !== undefined
      ? args.deviceid + '/' + args.serviceid : null;
    var base = key !== null && state.services[key] ? state.services[key] : state.svcurl;
    return base + (base.charAt(base.length - 1) === '/' ? 'json/' : '/json/');
  }

  // Calls a cloud RPC method asynchronously. callback(result or null, data, error or null); an
  // error holds the HTTP status (0 when none came), and for a fault its ecode and message.
  function rpc(method, args, callback, data) {
    args = args || {};
    var xhr = new XMLHttpRequest();
    var done = false;
    function finish() {
      if (done) return;
      done = true;
      state.inFlight--;
      showBusy();
      var status = xhr.status;
      var text = xhr.responseText || '';
      if (userProperty('logmore') !== null ||
          (method === 'loginUser' && (status < 200 || status > 299))) {
        log('RPC ' + method + ' answer (' + status + '): ' + maskSecrets(text) + ' headers: ' +
          xhr.getAllResponseHeaders());
      }
      var result = null;
      var error = null;
      if (status === 0) {
        error = { status: 0 };
      } else {
        try {
          result = JSON.parse(text);
        } catch (e) {
          log('RPC Parse Error(' + method + '): ' + e.message);
          error = { status: status };
        }
      }
      if (result && typeof result === 'object' && result['KT-EXCEPTION']) {
        var ex = result['KT-EXCEPTION'];
        error = { status: status, ecode: Number(ex.ecode), message: ex.message };
        result = null;
      } else if (result !== null && (typeof result !== 'object' || status < 200 || status > 299)) {
        error = { status: status };
        result = null;
      }
      try {
        callback(result, data, error);
      } catch (e) {
        log('RPC ' + method + ' callback failed: ' + e.message);
      }
    }
    state.inFlight++;
    showBusy();
    try {
      xhr.open('POST', rpcURL(args) + method, true);
      xhr.onloadend = finish;
      xhr.send(envelope(method, args));
    } catch (e) {
      log('RPC ' + method + ' failed: ' + e.message);
      finish();
    }
  }

  function rememberService(deviceid, serviceid, apiurl) {
    if (deviceid && serviceid && apiurl) state.services[deviceid + '/' + serviceid] = apiurl;
  }

  function isTextField(el) {
    if (!el) return false;
    if (el.isContentEditable || el.tagName === 'TEXTAREA') return true;
    return el.tagName === 'INPUT' && !/^(checkbox|radio|button|submit|reset)$/i.test(el.type);
  }

  // Pages behave as windows of the program, not as web pages: no context menu, and Backspace
  // outside text fields does not navigate back.
  function guardBrowserKeys() {
    document.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });
    document.addEventListener('keydown', function (ev) {
      if (ev.key === 'Backspace' && !isTextField(ev.target)) ev.preventDefault();
    });
  }

  function start() {
    if (state.started) return;
    state.started = true;
    state.bridge = window.xxj || (window.external && window.external.qbsrv) || null;
    state.valtoken = call('getValtoken') || null;
    var url = call('getServiceURL') || '';
    if (url && url.charAt(url.length - 1) !== '/') url += '/';
    log('Script got svcurl "' + url + '"');
    if (state.secure) url = url.replace(/^http:/, 'https:');
    state.svcurl = url;
    applyStrings(document);
    guardBrowserKeys();
    showBusy();
    if (state.start) state.start();
  }

  window.xjs = {
    CLIENT_ID: CLIENT_ID,
    call: call,
    callOk: callOk,
    log: log,
    str: str,
    applyStrings: applyStrings,
    escapeXML: escapeXML,
    maskSecrets: maskSecrets,
    userProperty: userProperty,
    setUserProperty: setUserProperty,
    rpc: rpc,
    rememberService: rememberService,
    // Holds the busy marker while the page waits on something other than an RPC request.
    holdBusy: function (on) {
      state.inFlight += on ? 1 : -1;
      showBusy();
    },
    valtoken: function () { return state.valtoken; },
    setValtoken: function (token) { state.valtoken = token || null; },
    // Registers the page's start function; options.secure asks for an https service URL.
    page: function (startFn, options) {
      state.start = startFn;
      state.secure = !!(options && options.secure);
    },
  };

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    setTimeout(start, 0);
  }
})();

// preferences.js: the preferences page: the remote-access pane (the switch, the shared folders)
// and the cloud pane (the user's devices and their storage), the signed-in user and unlinking.
(function () {
  'use strict';

  var PANES = ['ra', 'mycloud'];
  // The engine takes a moment to announce a change of its folders to the cloud: the device list
  // is read again this long after one.
  var MS_DEVICES_SETTLE = 5700;
  var MS_SWITCH_POLL = 277;
  var MS_SWITCH_SETTLE = 250;
  var MAX_SWITCH_SETTLE = 40;

  var switchOn = false;
  var switching = false;

  function $(id) { return document.getElementById(id); }

  // A modal message; onOk runs after OK; withCancel adds the cancel button.
  function showDialog(title, msg, okText, onOk, withCancel) {
    $('dialog-title').textContent = title;
    $('dialog-msg').textContent = msg;
    $('dialog-ok').textContent = okText;
    $('dialog-cancel').hidden = !withCancel;
    $('dialog').hidden = false;
    $('dialog-ok').onclick = function () {
      $('dialog').hidden = true;
      if (onOk) onOk();
    };
    $('dialog-ok').focus();
  }

  function showPane(name) {
    PANES.forEach(function (pane) {
      $('pane-' + pane).hidden = pane !== name;
    });
    document.querySelectorAll('.tool').forEach(function (button) {
      button.classList.toggle('active', button.getAttribute('data-pane') === name);
    });
  }

  function loadUser() {
    xjs.rpc('getUser', {}, function (result) {
      var user = result && result.user;
      if (!user || typeof user !== 'object') {
        $('user').textContent = xjs.str('pref.user.failed');
        return;
      }
      var email = user.email || '';
      var name = user.screenname || user.name || '';
      $('user').textContent = name ? name + ' (' + email + ')' : email;
      var options = user.options || {};
      xjs.setUserProperty('user-id', user.userid || '');
      xjs.setUserProperty('user-email', email);
      xjs.setUserProperty('user-no-stats', options['user-no-stats'] === '1' ? '1' : '');
    });
  }

  // ---- remote-access pane

  function setSwitch(on) {
    switchOn = on;
    $('ra-switch').setAttribute('aria-checked', on ? 'true' : 'false');
  }

  function remoteAccessEnabled() {
    var info = xjs.call('getRemoteAccessInfo');
    return !!(info && info.enabled);
  }

  function selectedItems() {
    return Array.prototype.slice.call(document.querySelectorAll('#ra-list li.selected'));
  }

  function updateRemoveButton() {
    $('ra-remove').disabled = selectedItems().length === 0;
  }

  function onItemClick(ev) {
    var item = ev.currentTarget;
    if (ev.ctrlKey) {
      item.classList.toggle('selected');
    } else {
      document.querySelectorAll('#ra-list li').forEach(function (li) {
        li.classList.toggle('selected', li === item);
      });
    }
    updateRemoveButton();
  }

  function loadPane() {
    var enabled = remoteAccessEnabled();
    setSwitch(enabled);
    $('ra-on').hidden = !enabled;
    $('ra-off').hidden = enabled;
    var list = $('ra-list');
    list.textContent = '';
    var count = 0;
    if (enabled) {
      var services = xjs.call('listRemoteAccessServices') || [];
      for (var i = 0; i < services.length; i++) {
        var item = document.createElement('li');
        item.textContent = services[i].name;
        item.setAttribute('data-serviceid', services[i].serviceid);
        item.addEventListener('click', onItemClick);
        list.appendChild(item);
        count++;
      }
    }
    $('ra-empty').hidden = !enabled || count > 0;
    updateRemoveButton();
  }

  function reloadDevicesLater() {
    setTimeout(loadDevices, MS_DEVICES_SETTLE);
  }

  function onAdd() {
    xjs.call('doAddRemoteAccessServiceDialog');
    loadPane();
    reloadDevicesLater();
  }

  function onRemove() {
    var removed = 0;
    selectedItems().forEach(function (item) {
      if (xjs.callOk('removeRemoteAccessService', item.getAttribute('data-serviceid'))) removed++;
    });
    if (removed > 0) reloadDevicesLater();
    loadPane();
  }

  // Turning remote access on or off: the engine follows asynchronously, so its state is read
  // until it agrees with the switch, then a little longer while it settles.
  function onSwitch() {
    if (switching) return;
    switching = true;
    xjs.rpc('getUser', {}, function (result) {
      if (!result || !result.user) {
        switching = false;
        showDialog(xjs.str('pref.err.net.ttl'), xjs.str('pref.err.net.msg'), xjs.str('but.ok'));
        return;
      }
      var want = !switchOn;
      setSwitch(want);
      xjs.holdBusy(true);
      xjs.call('setRemoteAccessEnabled', want ? 1 : 0);
      function settle(n) {
        if (remoteAccessEnabled() !== want && n < MAX_SWITCH_SETTLE) {
          setTimeout(function () { settle(n + 1); }, MS_SWITCH_SETTLE);
          return;
        }
        xjs.holdBusy(false);
        switching = false;
        reloadDevicesLater();
        loadPane();
      }
      function follow() {
        if (remoteAccessEnabled() !== want) setTimeout(follow, MS_SWITCH_POLL);
        else settle(0);
      }
      follow();
    });
  }

  function onLearnMore(ev) {
    ev.preventDefault();
    xjs.rpc('generateGoURL', { path: '/software' }, function (result) {
      if (result && result.gourl) xjs.call('openBrowserWindowAt', String(result.gourl));
    });
  }

  // ---- cloud pane

  function parseSpace(text) {
    var m = /^\s*(\d+)\s*\/\s*(\d+)\s*$/.exec(text || '');
    return m ? { free: Number(m[1]), total: Number(m[2]) } : null;
  }

  function formatSize(bytes) {
    var gb = bytes / (1024 * 1024 * 1024);
    if (gb >= 1000) return (gb / 1024).toFixed(1) + ' ' + xjs.str('pref.cloud.tb');
    return gb.toFixed(1) + ' ' + xjs.str('pref.cloud.gb');
  }

  function element(tag, className, text) {
    var el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function storageBar(label, space) {
    var row = element('div', 'storage');
    row.appendChild(element('div', 'label', label));
    var bar = row.appendChild(element('div', 'bar'));
    var used = Math.max(0, space.total - space.free);
    var fill = bar.appendChild(element('div', 'used'));
    fill.style.width = space.total > 0 ? Math.min(100, (100 * used) / space.total) + '%' : '0';
    var legend = row.appendChild(element('div', 'legend'));
    legend.appendChild(element('span', 'used', xjs.str('pref.cloud.used') + ': ' + formatSize(used)));
    legend.appendChild(element('span', 'avail', xjs.str('pref.cloud.avail') + ': ' +
      (space.total > 0 ? formatSize(space.free) : xjs.str('space.unlmtd'))));
    return row;
  }

  function versionText(version) {
    var at = version.lastIndexOf(' - ');
    return at < 0 ? version : version.slice(at + 3);
  }

  // The storage of a device: its "xxj:plugfs" services; a computer's folders share its disks, so
  // one space text counts once there and shows as one total.
  function deviceStorage(device) {
    var isPC = /^xxj:qbpc/.test(device.type || '');
    var seen = {};
    var bars = [];
    var total = { free: 0, total: 0 };
    (Array.isArray(device.services) ? device.services : []).forEach(function (service) {
      if (service.online === '1' && device.version) {
        xjs.rememberService(service.deviceid || device.deviceid, service.serviceid, service.apiurl);
      }
      if (!/^xxj:plugfs/.test(service.type || '')) return;
      var space = parseSpace(service.space);
      if (!space || (isPC && seen[service.space])) return;
      seen[service.space] = true;
      total.free += space.free;
      total.total += space.total;
      bars.push(storageBar(service.name ? service.name + ':' : xjs.str('pref.cloud.unnamed'), space));
    });
    if (isPC && bars.length > 0) return [storageBar(xjs.str('pref.cloud.totused'), total)];
    return bars;
  }

  function devicePanel(device) {
    var name = String(device.name || '');
    var panel = element('div', 'device');
    panel.appendChild(element('h3', null, device.version ? name
      : xjs.str('pref.cloud.offlinetitlefmt', name)));
    var bars = deviceStorage(device);
    if (bars.length > 0) {
      panel.appendChild(element('div', 'caption', xjs.str('pref.cloud.storage')));
      bars.forEach(function (bar) { panel.appendChild(bar); });
    }
    if (device.version) {
      panel.appendChild(element('div', 'version', xjs.str('pref.cloud.version') + ' ' +
        versionText(String(device.version))));
    }
    return panel;
  }

  function loadDevices() {
    xjs.rpc('listDevices', {}, function (result, data, error) {
      if (error && error.ecode >= 600) {
        showDialog(xjs.str('error.auth.title'), xjs.str('error.auth.msg'), xjs.str('but.ok'),
          function () { xjs.call('logoutUser'); });
        return;
      }
      var devices = result && Array.isArray(result.devices) ? result.devices.slice() : [];
      devices.sort(function (a, b) {
        if (!a.version !== !b.version) return a.version ? -1 : 1;
        return String(a.name || '').localeCompare(String(b.name || ''));
      });
      var box = $('devices');
      box.textContent = '';
      devices.forEach(function (device) { box.appendChild(devicePanel(device)); });
      $('devices-none').hidden = devices.length > 0;
    });
  }

  function onUnlink() {
    showDialog(xjs.str('unlinkcomp.prompt.title'), xjs.str('unlinkcomp.prompt.msg'),
      xjs.str('but.signout'), function () { xjs.call('logoutUser'); }, true);
  }

  function start() {
    document.querySelectorAll('.tool').forEach(function (button) {
      button.addEventListener('click', function () { showPane(button.getAttribute('data-pane')); });
    });
    $('unlink').addEventListener('click', onUnlink);
    $('ra-switch').addEventListener('click', onSwitch);
    $('ra-add').addEventListener('click', onAdd);
    $('ra-remove').addEventListener('click', onRemove);
    $('ra-learnmore').addEventListener('click', onLearnMore);
    $('dialog-cancel').addEventListener('click', function () { $('dialog').hidden = true; });
    loadUser();
    loadDevices();
    var hash = location.hash.replace(/^#/, '');
    showPane(PANES.indexOf(hash) >= 0 ? hash : 'ra');
    loadPane();
  }

  xjs.page(start);
})();

// signin.js: the sign-in page: the first-run tour, the sign-in and new-user forms, and the
// folders to share chosen at the end of the tour. A successful sign-in hands the valtoken to the
// program (bridge loginUser), which registers this computer and closes the window.
(function () {
  'use strict';

  // The tour's last page shares these standard folders (by their boxes' values), in this order,
  // when ticked.
  var FOLDERS = [
    ['documents', 'folder:documents'],
    ['desktop', 'folder:desktop'],
    ['music', 'folder:music'],
    ['photos', 'folder:photos'],
    ['movies', 'folder:movies'],
  ];
  var EMAIL = /^[^\s@]+@(?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,}$/;

  var pages = [];
  var pageIndex = 0;
  var view = null; // the view shown before the busy view: 'tour' or 'standalone'
  var tourSignedIn = false;

  function $(id) { return document.getElementById(id); }

  function showView(name) {
    if (name !== 'busy') view = name;
    $('tour').hidden = name !== 'tour';
    $('standalone').hidden = name !== 'standalone';
    $('busy-view').hidden = name !== 'busy';
  }

  function leaveBusy() { showView(view || 'standalone'); }

  // The two forms live in one block that moves to where it is shown: the tour's sign-up page or
  // the page of its own.
  function placeAccount(slot) {
    slot.appendChild($('account'));
  }

  function showForm(name) {
    $('signin-form').hidden = name !== 'signin';
    $('newuser-form').hidden = name !== 'newuser';
    var form = $(name + '-form');
    var first = form.querySelector('input');
    if (first && !form.closest('[hidden]')) first.focus();
  }

  function showSignInAlone() {
    placeAccount($('standalone').querySelector('.account-slot'));
    showView('standalone');
    showForm('signin');
  }

  function shownForm() {
    return $('signin-form').hidden ? $('newuser-form') : $('signin-form');
  }

  function setError(form, name) {
    form.querySelectorAll('.err').forEach(function (line) {
      line.hidden = line.getAttribute('data-err') !== name;
    });
  }

  function finishSignIn() {
    xjs.setUserProperty('tour-shown', '1');
    showView('busy');
    xjs.call('loginUser', xjs.valtoken());
  }

  function accountArgs(form) {
    var email = form.elements.email.value.trim();
    return {
      email: email,
      password: form.elements.password.value,
      client_id: xjs.CLIENT_ID,
      screenname: email.split('@')[0],
    };
  }

  // Checks and sends a form; onSuccess runs once the cloud handed out a valtoken.
  function submitForm(form, onSuccess) {
    setError(form, null);
    var args = accountArgs(form);
    if (!EMAIL.test(args.email)) return setError(form, 'email');
    if (args.password === '') return setError(form, 'pass');
    var method = 'loginUser';
    if (form.id === 'newuser-form') {
      if (!form.elements.agree.checked) return setError(form, 'agree');
      method = 'createUser';
      args.purpose = 'qbpc';
      args.origin = xjs.userProperty('softwareorigin') || 'quillbox';
      args.locale = xjs.str('main.locale');
    }
    showView('busy');
    xjs.rpc(method, args, function (result, data, error) {
      if (result && result.valtoken) {
        xjs.setValtoken(result.valtoken);
        onSuccess();
        return;
      }
      leaveBusy();
      var noAnswer = !error || !error.status || error.ecode === undefined || isNaN(error.ecode);
      setError(form, noAnswer ? 'net' : 'refused');
    });
  }

  function onFormSubmit(form) {
    if (!$('tour').hidden) {
      submitForm(form, function () {
        tourSignedIn = true;
        showView('tour');
        showPage(pageIndex + 1);
      });
    } else {
      submitForm(form, finishSignIn);
    }
  }

  function focusable(form) {
    return Array.prototype.filter.call(form.querySelectorAll('input, button, a'), function (el) {
      return !el.closest('[hidden]') && !el.disabled;
    });
  }

  // Enter submits the form; Tab and Shift-Tab move through its fields and wrap around.
  function bindForm(form) {
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      onFormSubmit(form);
    });
    form.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && ev.target.tagName === 'INPUT') {
        ev.preventDefault();
        onFormSubmit(form);
      } else if (ev.key === 'Tab') {
        var fields = focusable(form);
        var i = fields.indexOf(ev.target);
        if (i < 0 || fields.length === 0) return;
        ev.preventDefault();
        fields[(i + (ev.shiftKey ? fields.length - 1 : 1)) % fields.length].focus();
      }
    });
  }

  function buildTour() {
    var english = xjs.str('main.locale') === 'en';
    document.querySelectorAll('#tour .tour-page').forEach(function (section) {
      if (section.hasAttribute('data-english-only') && !english) section.remove();
      else pages.push(section);
    });
  }

  function showPage(i) {
    pageIndex = i;
    pages.forEach(function (page, n) { page.hidden = n !== i; });
    var page = pages[i];
    var last = i === pages.length - 1;
    if (page.hasAttribute('data-signup')) {
      placeAccount(page.querySelector('.account-slot'));
      showForm($('newuser-form').hidden ? 'signin' : 'newuser');
    }
    $('tour-back').disabled = i === 0 || pages[i - 1].hasAttribute('data-signup');
    $('tour-next').hidden = last;
    $('tour-end').hidden = !last;
    $('tour-skip').hidden = last || tourSignedIn;
  }

  function onNext() {
    if (pages[pageIndex].hasAttribute('data-signup')) onFormSubmit(shownForm());
    else showPage(pageIndex + 1);
  }

  function onEnd() {
    FOLDERS.forEach(function (folder) {
      var box = document.querySelector('#tour input[name="folder"][value="' + folder[0] + '"]');
      if (box && box.checked) xjs.call('addRemoteAccessFromSource', folder[1]);
    });
    finishSignIn();
  }

  function openLink(el, url) {
    el.addEventListener('click', function (ev) {
      ev.preventDefault();
      xjs.call('openBrowserWindowAt', url());
    });
  }

  function bindControls() {
    bindForm($('signin-form'));
    bindForm($('newuser-form'));
    $('tour-next').addEventListener('click', onNext);
    $('tour-back').addEventListener('click', function () { showPage(pageIndex - 1); });
    $('tour-skip').addEventListener('click', showSignInAlone);
    $('tour-end').addEventListener('click', onEnd);
    document.querySelectorAll('.link-newuser').forEach(function (a) {
      a.addEventListener('click', function (ev) { ev.preventDefault(); showForm('newuser'); });
    });
    document.querySelectorAll('.link-signin').forEach(function (a) {
      a.addEventListener('click', function (ev) { ev.preventDefault(); showForm('signin'); });
    });
    openLink($('link-forgot'), function () {
      return xjs.str('main.url.my') + 'forgot-password?lang=' +
        encodeURIComponent(xjs.str('main.locale'));
    });
    document.querySelectorAll('.link-legal').forEach(function (a) {
      openLink(a, function () { return xjs.str('main.url.my') + 'legal'; });
    });
  }

  function start() {
    buildTour();
    bindControls();
    // The program offers no operating-system text: the failed call is logged and the page goes on.
    xjs.call('getOSVersion');
    if (xjs.userProperty('tour-shown') !== '1') {
      placeAccount(document.querySelector('#tour [data-signup] .account-slot'));
      showForm('newuser');
      showView('tour');
      showPage(0);
    } else if (xjs.valtoken()) {
      showView('busy');
      xjs.rpc('getUser', {}, function (result) {
        if (result && result.user) return finishSignIn();
        xjs.call('logoutUser');
        xjs.setValtoken(null);
        showSignInAlone();
      });
    } else {
      showSignInAlone();
    }
  }

  xjs.page(start);
})();

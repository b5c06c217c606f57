// The sign-in page in chromium: the first-run tour, signing in and up against the cloud double,
// the checks of the forms, a stored valtoken, and what the page hands the program's bridge.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT_MS, launchBrowser, names, openPage, startCloud, startUiServer } from './harness.mjs';

let cloud;
let ui;
let browser;

before(async () => {
  cloud = await startCloud();
  ui = await startUiServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  ui?.close();
  cloud?.stop();
});

async function open(bridge, lang = '') {
  return openPage(browser, ui, 'signin.html', lang, Object.assign({ svcurl: cloud.url }, bridge));
}

const visible = (page, selector) => page.isVisible(selector);

test('a first start shows the tour, without the English-only page in other languages', async () => {
  for (const { lang, pages } of [{ lang: '', pages: 4 }, { lang: 'de', pages: 3 }, { lang: 'ja', pages: 3 }]) {
    const s = await open({}, lang);
    await s.page.waitForSelector('#tour:not([hidden])', { timeout: WAIT_MS });
    assert.equal(await s.page.locator('#tour .tour-page').count(), pages, lang);
    assert.ok(await visible(s.page, '#tour .tour-page >> nth=0'));
    assert.ok(await s.page.isDisabled('#tour-back'), 'back is off on the first page');
    assert.equal((await s.props())['tour-shown'], undefined);
    assert.deepEqual(s.errors, []);
    await s.close();
  }
});

test('signing up in the tour with music and photos ticked shares them in order, then signs in', async () => {
  await cloud.control('table', { createUser: { answer: { valtoken: 'tok-new-user' } } });
  const s = await open({ props: { softwareorigin: 'store' } });
  const p = s.page;
  await p.click('#tour-next'); // welcome
  await p.click('#tour-next'); // the English-only page
  assert.ok(await visible(p, '#newuser-form'), 'the sign-up page shows the new-user form');
  await p.fill('#newuser-form input[name=email]', 'new@example.org');
  await p.fill('#newuser-form input[name=password]', 'pw1');
  await p.check('#newuser-form input[name=agree]');
  await p.click('#tour-next');
  await p.waitForSelector('#tour-end:not([hidden])', { timeout: WAIT_MS });
  assert.ok(await p.isDisabled('#tour-back'), 'no way back into the sign-up page');
  await p.check('input[value=photos]');
  await p.check('input[value=music]');
  await p.click('#tour-end');
  await s.waitCall('loginUser');
  const calls = names(await s.calls(), ['addRemoteAccessFromSource', 'setUserProperty', 'loginUser']);
  assert.deepEqual(calls, [
    ['addRemoteAccessFromSource', 'folder:music'],
    ['addRemoteAccessFromSource', 'folder:photos'],
    ['setUserProperty', 'tour-shown', '1'],
    ['loginUser', 'tok-new-user'],
  ]);
  const [create] = await cloud.calls('createUser');
  assert.equal(create.args.email, 'new@example.org');
  assert.equal(create.args.password, 'pw1');
  assert.match(create.args.client_id, /^[A-Za-z0-9]{22}$/);
  assert.equal(create.args.purpose, 'qbpc');
  assert.equal(create.args.origin, 'store');
  assert.equal(create.args.locale, 'en');
  assert.deepEqual(s.errors, []);
  await s.close();
});

test('the loginUser request escapes "&", "<" and ">" and the valtoken reaches the bridge', async () => {
  const password = 'a&b<c>d&amp;';
  await cloud.signIn('esc@example.org', password);
  const s = await open({ props: { 'tour-shown': '1' } });
  const p = s.page;
  await p.waitForSelector('#standalone:not([hidden]) #signin-form', { timeout: WAIT_MS });
  await p.fill('#signin-form input[name=email]', 'esc@example.org');
  await p.fill('#signin-form input[name=password]', password);
  await p.press('#signin-form input[name=password]', 'Enter');
  await s.waitCall('loginUser');
  const login = s.requests.find((r) => r.url.endsWith('/json/loginUser'));
  assert.ok(login.body.includes('<password>a&amp;b&lt;c&gt;d&amp;amp;</password>'), login.body);
  assert.ok(login.body.startsWith('<soapenv:Envelope><soapenv:Body><loginUser><email>'), login.body);
  const calls = await cloud.calls('loginUser');
  assert.equal(calls.at(-1).args.password, password, 'the service reads back what was typed');
  const token = names(await s.calls(), ['loginUser'])[0][1];
  assert.match(token, /^[0-9a-f]{32}$/);
  assert.deepEqual(s.errors, []);
  await s.close();
});

test('a stored valtoken is checked with getUser: refused means logout, accepted means sign-in', async () => {
  const good = await cloud.signIn('stored@example.org', 'pw');
  for (const { token, expect } of [{ token: 'not-a-token', expect: 'logoutUser' }, { token: good, expect: 'loginUser' }]) {
    const s = await open({ valtoken: token, props: { 'tour-shown': '1' } });
    await s.waitCall(expect);
    const made = names(await s.calls(), ['loginUser', 'logoutUser']);
    assert.deepEqual(made, expect === 'loginUser' ? [['loginUser', good]] : [['logoutUser']], token);
    if (expect === 'logoutUser') {
      await s.page.waitForSelector('#standalone:not([hidden]) #signin-form', { timeout: WAIT_MS });
    }
    assert.deepEqual(s.errors, []);
    await s.close();
  }
});

test('without window.xxj the page finds the bridge as window.external.qbsrv', async () => {
  const s = await open({ externalOnly: true, props: { 'tour-shown': '1' } });
  await s.page.waitForSelector('#standalone:not([hidden])', { timeout: WAIT_MS });
  assert.equal(await s.page.evaluate(() => window.xxj), undefined);
  assert.deepEqual(names(await s.calls(), ['getValtoken', 'getServiceURL']), [['getValtoken'], ['getServiceURL']]);
  assert.deepEqual(s.errors, []);
  await s.close();
});

test('the forms refuse what they must before anything is sent', async () => {
  const cases = [
    { form: 'signin', email: '', password: 'x', line: 'email' },
    { form: 'signin', email: 'no-at-sign.org', password: 'x', line: 'email' },
    { form: 'signin', email: 'a@host', password: 'x', line: 'email' },
    { form: 'signin', email: 'a@host.c', password: 'x', line: 'email' },
    { form: 'signin', email: 'a@ho_st.org', password: 'x', line: 'email' },
    { form: 'signin', email: 'a@host.org', password: '', line: 'pass' },
    { form: 'newuser', email: 'a@b', password: 'x', agree: true, line: 'email' },
    { form: 'newuser', email: 'a@my-host.co.uk', password: '', agree: true, line: 'pass' },
    { form: 'newuser', email: 'a@my-host.co.uk', password: 'x', agree: false, line: 'agree' },
  ];
  const s = await open({ props: { 'tour-shown': '1' } });
  const p = s.page;
  await p.waitForSelector('#standalone:not([hidden])', { timeout: WAIT_MS });
  for (const c of cases) {
    await p.evaluate((f) => { document.getElementById(f + '-form').hidden = false; }, c.form);
    const form = `#${c.form}-form`;
    await p.fill(`${form} input[name=email]`, c.email);
    await p.fill(`${form} input[name=password]`, c.password);
    if (c.form === 'newuser') await p.setChecked(`${form} input[name=agree]`, c.agree);
    await p.click(`${form} button[type=submit]`);
    const shown = await p.$$eval(`${form} .err`, (lines) =>
      lines.filter((l) => !l.hidden).map((l) => l.getAttribute('data-err')));
    assert.deepEqual(shown, [c.line], JSON.stringify(c));
  }
  assert.equal(s.requests.length, 0, 'nothing reached the service');
  assert.deepEqual(s.errors, []);
  await s.close();
});

test('a refused sign-in, an unreachable service and an answer that is no JSON show their lines', async () => {
  await cloud.signIn('known@example.org', 'right');
  const closed = await startUiServer(); // a port that answers nothing once closed
  const deadUrl = closed.url.replace(/ui\/$/, '');
  closed.close();
  const notJson = ui.url.replace(/ui\/$/, 'svc/'); // answers 404 with an empty body
  for (const { svcurl, line } of [{ svcurl: cloud.url, line: 'refused' }, { svcurl: deadUrl, line: 'net' },
    { svcurl: notJson, line: 'net' }]) {
    const s = await open({ svcurl, props: { 'tour-shown': '1' } });
    const p = s.page;
    await p.waitForSelector('#standalone:not([hidden])', { timeout: WAIT_MS });
    await p.fill('#signin-form input[name=email]', 'known@example.org');
    await p.fill('#signin-form input[name=password]', 'wrong');
    await p.click('#signin-form button[type=submit]');
    await p.waitForSelector(`#signin-form .err[data-err=${line}]:not([hidden])`, { timeout: WAIT_MS });
    assert.ok(await visible(p, '#signin-form'), 'the form is back');
    assert.deepEqual(names(await s.calls(), ['loginUser']), []);
    const parseError = names(await s.calls(), ['log']).some((c) => c[1].startsWith('RPC Parse Error(loginUser): '));
    assert.equal(parseError, svcurl === notJson, 'a body that is no JSON is logged as such');
    assert.deepEqual(s.errors, []);
    await s.close();
  }
});

test('with logmore the answers are logged with their secrets masked', async () => {
  await cloud.signIn('log@example.org', 'secret-pw');
  const s = await open({ props: { 'tour-shown': '1', logmore: '1' } });
  const p = s.page;
  await p.waitForSelector('#standalone:not([hidden])', { timeout: WAIT_MS });
  await p.fill('#signin-form input[name=email]', 'log@example.org');
  await p.fill('#signin-form input[name=password]', 'secret-pw');
  await p.click('#signin-form button[type=submit]');
  await s.waitCall('loginUser');
  const token = names(await s.calls(), ['loginUser'])[0][1];
  const logged = names(await s.calls(), ['log']).map((c) => c[1]);
  const answer = logged.find((l) => l.startsWith('RPC loginUser answer (200)'));
  assert.ok(answer && answer.includes('"valtoken": "XXXXXXXXXXXX"'), logged.join('\n'));
  assert.ok(!logged.some((l) => l.includes(token) || l.includes('secret-pw')), logged.join('\n'));
  assert.ok(logged.includes(`Script got svcurl "${cloud.url}"`), logged.join('\n'));
  await s.close();
});

test('Tab wraps inside a form and the links open the account site through the bridge', async () => {
  const s = await open({ props: { 'tour-shown': '1' } });
  const p = s.page;
  await p.waitForSelector('#standalone:not([hidden])', { timeout: WAIT_MS });
  await p.focus('#signin-form .link-newuser');
  await p.keyboard.press('Tab');
  assert.equal(await p.evaluate(() => document.activeElement.name), 'email');
  await p.keyboard.press('Shift+Tab');
  assert.ok(await p.evaluate(() => document.activeElement.classList.contains('link-newuser')));
  await p.click('#link-forgot');
  await p.click('.link-newuser');
  await p.click('.link-legal >> nth=0');
  assert.deepEqual(names(await s.calls(), ['openBrowserWindowAt']), [
    ['openBrowserWindowAt', 'https://my.quillbox.example/forgot-password?lang=en'],
    ['openBrowserWindowAt', 'https://my.quillbox.example/legal'],
  ]);
  assert.deepEqual(s.errors, []);
  await s.close();
});

// The preferences page in chromium: the remote-access switch and its polling, adding and removing
// folders through the bridge, the cloud pane from the double's device list, the user, unlinking.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT_MS, launchBrowser, names, openPage, startCloud, startUiServer } from './harness.mjs';

const GB = 1024 ** 3;
let cloud;
let ui;
let browser;
let token;

before(async () => {
  cloud = await startCloud();
  ui = await startUiServer();
  browser = await launchBrowser();
  token = await cloud.signIn('pat@example.org', 'pw');
  await cloud.control('table', { listDevices: { answer: { devices: [] } } });
});

after(async () => {
  await browser?.close();
  ui?.close();
  cloud?.stop();
});

async function open(bridge, options, hash = '') {
  return openPage(browser, ui, 'preferences.html' + hash, '',
    Object.assign({ svcurl: cloud.url, valtoken: token }, bridge), options);
}

const count = async (s, name) => names(await s.calls(), [name]).length;

test('the remote-access switch polls every 277 ms until the engine agrees, then reloads', async () => {
  const s = await open({ enabled: false, lag: 3, services: [{ serviceid: 's1', name: 'Pictures' }] },
    { clock: true });
  const p = s.page;
  await p.waitForSelector('#ra-off:not([hidden])', { timeout: WAIT_MS });
  // From here the page's timers run only when the test moves its clock.
  await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1000);
  await p.click('#ra-switch');
  await s.waitCall('setRemoteAccessEnabled');
  assert.deepEqual(names(await s.calls(), ['setRemoteAccessEnabled']), [['setRemoteAccessEnabled', 1]]);
  assert.equal(await p.getAttribute('#ra-switch', 'aria-checked'), 'true', 'the switch flips at once');
  assert.ok(await p.isVisible('#xj-busy'), 'busy while the engine follows');
  // Reads after the flip: one at once, then one per 277 ms until the third agrees.
  const readsBefore = (await s.calls()).findLastIndex((c) => c.name === 'setRemoteAccessEnabled');
  const reads = async () => (await s.calls()).slice(readsBefore).filter((c) => c.name === 'getRemoteAccessInfo').length;
  assert.equal(await reads(), 1);
  await p.clock.runFor(276);
  assert.equal(await reads(), 1, 'no read before 277 ms');
  await p.clock.runFor(1);
  assert.equal(await reads(), 2);
  await p.clock.runFor(277);
  // The third read agrees; the settling read follows at once, then the pane is loaded again.
  assert.equal(await reads(), 5);
  assert.ok(!(await p.isVisible('#xj-busy')), 'no longer busy');
  await p.waitForSelector('#ra-on:not([hidden]) #ra-list li', { timeout: WAIT_MS });
  assert.deepEqual(await p.$$eval('#ra-list li', (li) => li.map((x) => x.textContent)), ['Pictures']);
  const devicesBefore = (await cloud.calls('listDevices')).length;
  await p.clock.runFor(5700);
  for (let i = 0; i < 100 && (await cloud.calls('listDevices')).length === devicesBefore; i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal((await cloud.calls('listDevices')).length, devicesBefore + 1, 'the device list is read again');
  assert.deepEqual(s.errors, []);
  await s.close();
});

test('the switch does nothing but say so when the user cannot be read', async () => {
  const s = await open({ valtoken: 'refused-token', enabled: true });
  const p = s.page;
  await p.waitForSelector('#ra-on:not([hidden])', { timeout: WAIT_MS });
  await p.click('#ra-switch');
  await p.waitForSelector('#dialog:not([hidden])', { timeout: WAIT_MS });
  assert.equal(await p.textContent('#dialog-title'), 'Network error');
  assert.equal(await p.getAttribute('#ra-switch', 'aria-checked'), 'true');
  assert.equal(await count(s, 'setRemoteAccessEnabled'), 0);
  // The user line comes from the page's own read of the user, which the switch does not wait for.
  await p.waitForFunction(() => document.getElementById('user').textContent !== '', null, { timeout: WAIT_MS });
  assert.equal(await p.textContent('#user'), 'Failed to get user data!');
  assert.deepEqual(s.errors, []);
  await s.close();
});

test('adding and removing folders goes through the bridge and the list follows', async () => {
  const s = await open({ enabled: true, addName: 'Music',
    services: [{ serviceid: 's1', name: 'Pictures' }, { serviceid: 's2', name: 'Work' }] });
  const p = s.page;
  await p.waitForSelector('#ra-list li', { timeout: WAIT_MS });
  assert.ok(await p.isDisabled('#ra-remove'), 'nothing selected yet');
  await p.click('#ra-add');
  await p.waitForSelector('#ra-list li:nth-child(3)', { timeout: WAIT_MS });
  assert.deepEqual(await p.$$eval('#ra-list li', (li) => li.map((x) => x.textContent)),
    ['Pictures', 'Work', 'Music']);
  await p.click('#ra-list li >> text=Pictures');
  await p.click('#ra-list li >> text=Music', { modifiers: ['Control'] });
  await p.click('#ra-list li >> text=Work'); // a plain click selects it alone
  await p.click('#ra-list li >> text=Music', { modifiers: ['Control'] });
  await p.click('#ra-remove');
  assert.deepEqual(names(await s.calls(), ['doAddRemoteAccessServiceDialog', 'removeRemoteAccessService']), [
    ['doAddRemoteAccessServiceDialog'],
    ['removeRemoteAccessService', 's2'],
    ['removeRemoteAccessService', 'svc-added-1'],
  ]);
  assert.deepEqual(await p.$$eval('#ra-list li', (li) => li.map((x) => x.textContent)), ['Pictures']);
  await p.click('#ra-list li >> text=Pictures');
  await p.click('#ra-remove');
  await p.waitForSelector('#ra-empty:not([hidden])', { timeout: WAIT_MS });
  assert.deepEqual(s.errors, []);
  await s.close();
});

test('the cloud pane sorts devices, sums their storage and shows cloud texts as text', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  await cloud.control('table', { listDevices: { answer: { devices: [
    { deviceid: 'd3', name: 'Zeta PC', type: 'xxj:qbpc', version: 'WIN32 RARAZUV - 4.5.5.26', services: [
      { deviceid: 'd3', serviceid: 'a', type: 'xxj:plugfs', name: 'Pictures', space: `${10 * GB}/${40 * GB}`, online: '1', apiurl: 'http://127.0.0.1:1/a/' },
      { deviceid: 'd3', serviceid: 'b', type: 'xxj:plugfs', name: 'Music', space: `${10 * GB}/${40 * GB}`, online: '1' },
      { deviceid: 'd3', serviceid: 'c', type: 'xxj:plugfs:usb', name: 'Stick', space: `${2 * GB}/${4 * GB}`, online: '1' },
      { deviceid: 'd3', serviceid: 'd', type: 'xxj:webdav', name: 'Dav', space: `${1 * GB}/${1000 * GB}` },
    ] },
    { deviceid: 'd1', name: hostile, type: 'xxj:nas', services: [] },
    { deviceid: 'd2', name: 'Alpha NAS', type: 'xxj:nas', version: 'NAS - 2.0', services: [
      { deviceid: 'd2', serviceid: 'x', type: 'xxj:plugfs', name: '', space: `0/0`, online: '1' },
      { deviceid: 'd2', serviceid: 'y', type: 'xxj:plugfs', name: 'Big', space: `${1024 * GB}/${3072 * GB}`, online: '1' },
    ] },
  ] } } });
  const s = await open({}, {}, '#mycloud');
  const p = s.page;
  await p.waitForSelector('#pane-mycloud:not([hidden]) .device', { timeout: WAIT_MS });
  const panels = await p.$$eval('.device', (ds) => ds.map((d) => ({
    title: d.querySelector('h3').textContent,
    bars: [...d.querySelectorAll('.storage')].map((b) => [b.querySelector('.label').textContent,
      b.querySelector('.legend .used').textContent, b.querySelector('.legend .avail').textContent]),
    version: d.querySelector('.version')?.textContent ?? null,
  })));
  assert.deepEqual(panels, [
    { title: 'Alpha NAS', version: 'Version: 2.0', bars: [
      ['Unnamed Disk:', 'Used: 0.0 GB', 'Available: Unlimited'],
      ['Big:', 'Used: 2.0 TB', 'Available: 1.0 TB'],
    ] },
    // A computer's folders on one disk count once: 30 + 2 GB used of 44 GB.
    { title: 'Zeta PC', version: 'Version: 4.5.5.26', bars: [['Total Usage:', 'Used: 32.0 GB', 'Available: 12.0 GB']] },
    { title: `${hostile} - Offline`, version: null, bars: [] },
  ]);
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.equal(await p.locator('#devices img').count(), 0, 'a device name is never markup');
  assert.deepEqual(s.errors, []);
  await s.close();
  await cloud.control('table', { listDevices: { answer: { devices: [] } } });
});

test('the user line, the stored user properties, and a refused device list signing out', async () => {
  await cloud.control('table', { listDevices: { fault: { errorCode: '606', errorDescription: 'Not authorized' } } });
  const s = await open({});
  const p = s.page;
  await p.waitForFunction(() => document.getElementById('user').textContent !== '', null, { timeout: WAIT_MS });
  assert.equal(await p.textContent('#user'), 'Sam (pat@example.org)');
  await p.waitForSelector('#dialog:not([hidden])', { timeout: WAIT_MS });
  assert.equal(await p.textContent('#dialog-title'), 'There was an error authenticating');
  assert.equal(await count(s, 'logoutUser'), 0, 'signed out only once the user read the message');
  await p.click('#dialog-ok');
  assert.equal(await count(s, 'logoutUser'), 1);
  const props = await s.props();
  assert.equal(props['user-email'], 'pat@example.org');
  assert.equal(props['user-no-stats'], '');
  assert.deepEqual(s.errors, []);
  await s.close();
  await cloud.control('table', { listDevices: { answer: { devices: [] } } });
});

test('unlinking asks first; the learn-more link opens the go URL of the cloud', async () => {
  await cloud.control('table', { generateGoURL: { answer: { gourl: 'https://go.quillbox.example/x' } } });
  const s = await open({});
  const p = s.page;
  await p.waitForSelector('#pane-ra:not([hidden])', { timeout: WAIT_MS });
  await p.click('#unlink');
  assert.equal(await p.textContent('#dialog-title'), 'Unlink computer from Quillbox account?');
  await p.click('#dialog-cancel');
  assert.equal(await count(s, 'logoutUser'), 0);
  await p.click('#unlink');
  assert.equal(await p.textContent('#dialog-ok'), 'Unlink');
  await p.click('#dialog-ok');
  assert.equal(await count(s, 'logoutUser'), 1);
  await p.click('#ra-learnmore');
  await s.waitCall('openBrowserWindowAt');
  assert.deepEqual(names(await s.calls(), ['openBrowserWindowAt']),
    [['openBrowserWindowAt', 'https://go.quillbox.example/x']]);
  const [go] = await cloud.calls('generateGoURL');
  assert.equal(go.args.path, '/software');
  assert.equal(go.args.valtoken, token);
  assert.deepEqual(s.errors, []);
  await s.close();
});

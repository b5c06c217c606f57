// Both pages in every language: they load without a script error, every text of the page comes
// from the language's table, and a screenshot of each page in English and German is kept in the
// build folder (shots/).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { LANGUAGES, OUT_DIR, WAIT_MS, launchBrowser, openPage, startCloud, startUiServer } from './harness.mjs';

const GB = 1024 ** 3;
const SHOTS = path.join(OUT_DIR, 'shots');
let cloud;
let ui;
let browser;
let token;

before(async () => {
  cloud = await startCloud();
  ui = await startUiServer();
  browser = await launchBrowser();
  token = await cloud.signIn('robin@example.org', 'pw');
  await cloud.control('table', { listDevices: { answer: { devices: [
    { deviceid: 'd1', name: 'Study PC', type: 'xxj:qbpc', version: 'WIN32 RARAZUV - 4.5.5.26', services: [
      { deviceid: 'd1', serviceid: 's1', type: 'xxj:plugfs', name: 'Pictures', space: `${120 * GB}/${500 * GB}`, online: '1' }] },
    { deviceid: 'd2', name: 'Old laptop', type: 'xxj:qbpc', services: [] },
  ] } } });
  fs.mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  await browser?.close();
  ui?.close();
  cloud?.stop();
});

const PAGES = [
  { page: 'signin.html', ready: '#tour:not([hidden])', bridge: {} },
  { page: 'preferences.html', ready: '#ra-list li', bridge: { enabled: true,
    services: [{ serviceid: 's1', name: 'Pictures' }, { serviceid: 's2', name: 'Music' }] } },
];

// The texts a page filled from its table, and those that came out as the bare key (a key the
// table lacks).
async function texts(page) {
  return page.evaluate(() => {
    const out = [];
    document.querySelectorAll('[data-xjl]').forEach((el) => out.push([el.getAttribute('data-xjl'), el.textContent]));
    document.querySelectorAll('[data-xjl-hint]').forEach((el) => out.push([el.getAttribute('data-xjl-hint'), el.placeholder]));
    return out;
  });
}

test('both pages load in every language without script errors, all texts from the table', async () => {
  for (const lang of LANGUAGES) {
    for (const { page, ready, bridge } of PAGES) {
      const s = await openPage(browser, ui, page, lang, Object.assign({ svcurl: cloud.url, valtoken: token }, bridge));
      await s.page.waitForSelector(ready, { timeout: WAIT_MS });
      const unresolved = (await texts(s.page)).filter(([key, text]) => text === key || text === '');
      assert.deepEqual(unresolved, [], `${page} ${lang || 'en'}`);
      const locale = await s.page.evaluate(() => window.xjl['main.locale']);
      assert.equal(locale, lang || 'en');
      assert.deepEqual(s.errors, [], `${page} ${lang || 'en'}`);
      await s.close();
    }
  }
});

test('screenshots of each page in English and German', async () => {
  for (const lang of ['', 'de']) {
    for (const { page, ready, bridge } of PAGES) {
      const s = await openPage(browser, ui, page, lang, Object.assign({ svcurl: cloud.url, valtoken: token }, bridge),
        { viewport: page === 'signin.html' ? { width: 480, height: 363 } : { width: 640, height: 480 } });
      await s.page.waitForSelector(ready, { timeout: WAIT_MS });
      if (page === 'preferences.html') {
        await s.page.waitForFunction(() => document.getElementById('user').textContent !== '', null, { timeout: WAIT_MS });
      }
      const file = path.join(SHOTS, `${page.replace('.html', '')}-${lang || 'en'}.png`);
      await s.page.screenshot({ path: file });
      assert.ok(fs.statSync(file).size > 1000, file);
      if (page === 'preferences.html') {
        await s.page.click('[data-pane=mycloud]');
        await s.page.waitForSelector('.device', { timeout: WAIT_MS });
        const cloudFile = path.join(SHOTS, `preferences-mycloud-${lang || 'en'}.png`);
        await s.page.screenshot({ path: cloudFile });
      }
      assert.deepEqual(s.errors, []);
      await s.close();
    }
  }
});

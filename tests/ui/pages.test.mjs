// Both pages in every language: they load without a script error and every text of the page
// comes from the language's table; screenshots of each page in English and German are kept in the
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

const SHOT_LANGUAGES = ['', 'de'];
const PAGES = [
  { page: 'signin.html', ready: '#tour:not([hidden])', bridge: {}, viewport: { width: 480, height: 363 } },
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

// Loads both pages in `lang` and checks them; in English and German also keeps screenshots (the
// sign-in page at its window's size, the preferences page on both panes).
async function checkLanguage(lang) {
  const name = lang || 'en';
  for (const { page, ready, bridge, viewport } of PAGES) {
    const s = await openPage(browser, ui, page, lang,
      Object.assign({ svcurl: cloud.url, valtoken: token }, bridge), { viewport });
    await s.page.waitForSelector(ready, { timeout: WAIT_MS });
    const unresolved = (await texts(s.page)).filter(([key, text]) => text === key || text === '');
    assert.deepEqual(unresolved, [], `${page} ${name}`);
    assert.equal(await s.page.evaluate(() => window.xjl['main.locale']), name);
    if (SHOT_LANGUAGES.includes(lang)) {
      const base = path.join(SHOTS, page.replace('.html', ''));
      if (page === 'preferences.html') {
        await s.page.waitForFunction(() => document.getElementById('user').textContent !== '', null,
          { timeout: WAIT_MS });
      }
      await s.page.screenshot({ path: `${base}-${name}.png` });
      assert.ok(fs.statSync(`${base}-${name}.png`).size > 1000);
      if (page === 'preferences.html') {
        await s.page.click('[data-pane=mycloud]');
        await s.page.waitForSelector('.device', { timeout: WAIT_MS });
        await s.page.screenshot({ path: `${base}-mycloud-${name}.png` });
      }
    }
    assert.deepEqual(s.errors, [], `${page} ${name}`);
    await s.close();
  }
}

test('both pages load in every language without script errors, all texts from the table', async () => {
  // A few languages at a time: the browser's page loads overlap well even on two cores.
  const BATCH = 4;
  for (let i = 0; i < LANGUAGES.length; i += BATCH) {
    await Promise.all(LANGUAGES.slice(i, i + BATCH).map(checkLanguage));
  }
  for (const file of ['signin-en', 'signin-de', 'preferences-en', 'preferences-de', 'preferences-mycloud-de']) {
    assert.ok(fs.existsSync(path.join(SHOTS, file + '.png')), file);
  }
});

// Load time of the web UI pages in the system's chromium, beside an empty page served the same
// way (what the browser itself costs). Each page is loaded RUNS times from the local resources
// with the tests' mock bridge; the cloud double answers the pages' requests, which run after the
// load and are not counted.
// Reported per page, median and 95th percentile in ms:
//   ready: navigation start to the end of DOMContentLoaded, when the page's start function has
//          run and its first view is shown;
//   load:  navigation start to the end of the load event (styles and images in).
// Usage: node bench/ui_pageload_bench.mjs [RUNS]
//   playwright-core is taken from QB_UI_MODULES, else build/ci/tests/ui/node_modules (the web UI
//   tests' setup installs it there); chromium from QB_CHROMIUM, else /usr/bin/chromium.
import path from 'node:path';
import { SOURCE_DIR, launchBrowser, openPage, startCloud, startUiServer } from '../tests/ui/harness.mjs';

const RUNS = Number(process.argv[2] || 30);
process.env.QB_UI_MODULES ||= path.join(SOURCE_DIR, 'build/ci/tests/ui/node_modules');

const EMPTY = 'empty.html';
const PAGES = [
  { name: 'empty page', page: EMPTY, lang: '' },
  { name: 'signin.html', page: 'signin.html', lang: '' },
  { name: 'signin.html (de)', page: 'signin.html', lang: 'de' },
  { name: 'preferences.html', page: 'preferences.html', lang: '', bridge: { enabled: true,
    services: [{ serviceid: 's1', name: 'Pictures' }] } },
  { name: 'preferences.html (ja)', page: 'preferences.html', lang: 'ja' },
];

function stats(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)}  p95 ${at(0.95).toFixed(1)}`;
}

const cloud = await startCloud();
const ui = await startUiServer({
  [EMPTY]: '<!DOCTYPE html><html><head><meta charset="utf-8"></head><body></body></html>\n' });
const browser = await launchBrowser();
try {
  console.log(`chromium ${browser.version()}, ${RUNS} loads per page`);
  for (const { name, page, lang, bridge } of PAGES) {
    const s = await openPage(browser, ui, page, lang, Object.assign({ svcurl: cloud.url }, bridge));
    const ready = [];
    const load = [];
    for (let i = 0; i < RUNS; i++) {
      await s.page.reload({ waitUntil: 'load' });
      const t = await s.page.evaluate(() => performance.getEntriesByType('navigation')[0].toJSON());
      ready.push(t.domContentLoadedEventEnd);
      load.push(t.loadEventEnd);
    }
    if (s.errors.length) console.log(`  ${name}: ${s.errors.join('; ')}`);
    console.log(`${name.padEnd(24)} ready ${stats(ready)}   load ${stats(load)}`);
    await s.close();
  }
} finally {
  await browser.close();
  ui.close();
  cloud.stop();
}

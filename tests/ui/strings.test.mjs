// The string tables: every language has every key the pages use, with the same placeholders as
// the English text. The keys are read from the pages themselves (data-xjl attributes and the
// literal keys of xjs.str calls), so a key added to a page is checked without touching this test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { LANGUAGES, UI_DIR } from './harness.mjs';

const PAGES = ['signin', 'preferences'];

function loadTable(lang) {
  const file = path.join(UI_DIR, lang, 'xjl.js');
  const sandbox = {};
  vm.runInNewContext(fs.readFileSync(file, 'utf8') + '\n;this.table = xjl;', sandbox, { filename: file });
  return sandbox.table;
}

function usedKeys() {
  const keys = new Set();
  for (const page of PAGES) {
    const html = fs.readFileSync(path.join(UI_DIR, page + '.html'), 'utf8');
    for (const m of html.matchAll(/data-xjl(?:-hint|-title)?="([^"]*)"/g)) keys.add(m[1]);
    const js = fs.readFileSync(path.join(UI_DIR, page + '.js'), 'utf8');
    for (const m of js.matchAll(/xjs\.str\(\s*([^,)]*)/g)) {
      const literal = /^'([^']+)'$/.exec(m[1].trim());
      assert.ok(literal, `${page}.js looks a text up by a computed key (${m[1]}): the check cannot see it`);
      keys.add(literal[1]);
    }
  }
  return keys;
}

const placeholders = (text) => [...String(text).matchAll(/%\d+|\{\d+\}/g)].map((m) => m[0]).sort();

test('the scan finds the keys of both pages', () => {
  const keys = usedKeys();
  for (const key of ['si.field.hint.email', 'tour.but.next', 'pref.cloud.offlinetitlefmt', 'but.signout', 'main.locale']) {
    assert.ok(keys.has(key), key);
  }
});

test('there is a table for each language folder and none other', () => {
  const folders = fs.readdirSync(UI_DIR, { withFileTypes: true })
    .filter((d) => d.isDirectory() && fs.existsSync(path.join(UI_DIR, d.name, 'xjl.js'))).map((d) => d.name);
  assert.deepEqual(folders.sort(), LANGUAGES.filter(Boolean).sort());
});

test('every language table has every key the pages use, with the placeholders of English', () => {
  const keys = [...usedKeys()].sort();
  const english = loadTable('');
  const missing = {};
  const wrong = {};
  for (const lang of LANGUAGES) {
    const table = loadTable(lang);
    const name = lang || 'en';
    const absent = keys.filter((k) => typeof table[k] !== 'string' || table[k] === '');
    if (absent.length) missing[name] = absent;
    const differ = keys.filter((k) => k in table && k in english &&
      placeholders(table[k]).join() !== placeholders(english[k]).join());
    if (differ.length) wrong[name] = differ;
    assert.equal(table['main.locale'], lang || 'en', `${name}: main.locale names its folder`);
  }
  assert.deepEqual(missing, {}, 'keys missing per language');
  assert.deepEqual(wrong, {}, 'placeholders that differ from English per language');
});

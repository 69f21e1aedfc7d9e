// Saves a screenshot of zenk-server's dashboard once the page has drawn its figures, with the
// system's headless Chromium driven by playwright-core (the browser test's npm package).
//   NODE_PATH=<folder with playwright-core> node dashboard-screenshot.cjs URL OUT.png
'use strict';

const { chromium } = require('playwright-core');
const fs = require('fs');
const os = require('os');
const path = require('path');

const LOAD_TIMEOUT_MS = 20000;

async function main(url, out) {
  // A fresh profile and no background traffic: on a closed network Chromium otherwise waits on
  // its own connections. --no-sandbox only where Chromium refuses to start without it (root).
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zenk-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args, viewport: { width: 1440, height: 900 },
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.goto(url, { timeout: LOAD_TIMEOUT_MS });
    await page.waitForSelector('body[data-loaded="yes"]', { timeout: LOAD_TIMEOUT_MS });
    await page.waitForFunction(() => document.getElementById('live-open').textContent !== '–', null,
      { timeout: LOAD_TIMEOUT_MS });
    await page.screenshot({ path: out, fullPage: true });
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

const [url, out] = process.argv.slice(2);
if (!url || !out) {
  console.error('usage: node dashboard-screenshot.cjs URL OUT.png');
  process.exit(2);
}
main(url, out).catch(e => {
  console.error('no screenshot of ' + url + ': ' + (e && e.message || e));
  process.exit(1);
});

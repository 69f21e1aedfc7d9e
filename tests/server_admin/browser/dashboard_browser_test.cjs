// The dashboard in the system's Chromium: the page loads from the fixture server with no
// other host, shows the API's numbers, draws its charts, logs no console error, and leaves
// a screenshot.
//   node dashboard_browser_test.cjs <dashboard_fixture_server> <work folder> <screenshot.png>
'use strict';

const { chromium } = require('playwright-core');
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const CHROMIUM = '/usr/bin/chromium';
const STEP_TIMEOUT_MS = 15000;

const [fixture, work, screenshot] = process.argv.slice(2);
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
}
function same(got, want, what) {
  check(JSON.stringify(got) === JSON.stringify(want), `${what}: page shows ${JSON.stringify(got)}, API says ${JSON.stringify(want)}`);
}

function startFixture() {
  fs.mkdirSync(work, { recursive: true });
  const child = spawn(fixture, [path.join(work, 'data')], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the fixture server did not start')), STEP_TIMEOUT_MS);
    readline.createInterface({ input: child.stdout }).on('line', line => {
      const m = /^port (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]) });
      }
    });
    child.on('exit', code => reject(new Error('the fixture server ended with ' + code)));
  });
}

function isoDay(ms) { return new Date(ms).toISOString().slice(0, 10); }
function pct(v) { return v === null ? '–' : v.toFixed(1) + ' %'; }

async function main() {
  const { child, port } = await startFixture();
  const base = `http://127.0.0.1:${port}`;
  const apiJson = async p => (await fetch(base + p)).json();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zenk-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args, viewport: { width: 1440, height: 900 },
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    const consoleErrors = [];
    const foreign = [];
    page.on('console', m => { if (m.type() === 'error') consoleErrors.push(m.text()); });
    page.on('pageerror', e => consoleErrors.push(String(e)));
    page.on('requestfailed', r => consoleErrors.push('request failed: ' + r.url()));
    page.on('request', r => { if (!r.url().startsWith(base + '/')) foreign.push(r.url()); });

    await page.goto(base + '/', { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector('body[data-loaded="yes"]', { timeout: STEP_TIMEOUT_MS });
    await page.waitForFunction(() => document.getElementById('live-open').textContent !== '–', null, { timeout: STEP_TIMEOUT_MS });

    // The page opens on the last 14 days; ask the API the same.
    const now = Date.now();
    const range = `?from=${isoDay(now - 13 * 86400000)}&to=${isoDay(now)}`;
    const funnel = await apiJson('/api/funnel' + range);
    const failuresApi = await apiJson('/api/failures' + range);
    const releases = await apiJson('/api/releases' + range);
    const osApi = await apiJson('/api/os' + range);
    const live = await apiJson('/api/live');
    check(funnel.total.started > 0, 'the fixture has installs in range');

    const text = id => page.locator('#' + id).textContent();
    for (const k of ['started', 'downloaded', 'confirmed', 'launched']) same(Number(await text('total-' + k)), funnel.total[k], 'funnel ' + k);
    for (const k of ['downloaded', 'confirmed', 'launched']) same(await text('pct-' + k), pct(funnel.total.conversion[k]), 'conversion ' + k);
    same(await text('pct-overall'), pct(funnel.total.conversion.overall), 'overall conversion');
    same(await page.locator('#funnel-table tbody tr').count(), funnel.days.length, 'funnel table rows');

    const causes = await page.$$eval('#failures-table tbody tr', rows => rows.map(r => [r.cells[0].textContent, Number(r.cells[2].textContent)]));
    same(causes, failuresApi.total.map(c => [c.name, c.count]), 'failures by cause');

    const rel = await page.$$eval('#releases-table tbody tr', rows => rows.map(r => [Number(r.cells[0].textContent), Number(r.cells[6].textContent), Number(r.cells[7].textContent), r.cells[5].textContent]));
    same(rel, releases.releases.map(r => [r.id, r.confirmed, r.rejected, r.revoked_ms === null ? 'published' : 'revoked']), 'releases');
    same(Number(await text('unmatched-rejected')), releases.unmatched_rejected, 'unmatched rejections');

    const osRows = await page.$$eval('#os-table tbody tr', rows => rows.map(r => [JSON.parse(r.cells[0].textContent), Number(r.cells[1].textContent)]));
    same(osRows, osApi.os_versions.map(o => [o.os, o.failed_downloads]), 'OS versions');

    same(Number(await text('live-open')), live.open_connections, 'open connections');
    same(Number(await text('live-queue')), live.queue_depth, 'writer queue');
    same(Number(await text('live-drops')), live.drops, 'drops');
    same(await text('live-verdicts'), `${live.verdicts.true} / ${live.verdicts.false}`, 'verdicts');

    // The charts: each canvas holds drawn pixels, and each chart holds the API's numbers.
    const charts = await page.evaluate(() => ['funnel-chart', 'failures-chart', 'live-chart'].map(id => {
      const canvas = document.getElementById(id);
      const ctx = canvas.getContext('2d');
      const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
      let painted = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) painted++;
      const chart = Chart.getChart(canvas);
      return { id, width: canvas.width, painted, datasets: chart ? chart.data.datasets.map(d => d.data) : null };
    }));
    for (const c of charts) {
      check(c.width > 0 && c.painted > 1000, `${c.id} is drawn (${c.painted} painted pixels)`);
      check(c.datasets !== null, `${c.id} has a chart`);
    }
    const byDay = new Map(funnel.days.map(d => [d.day, d]));
    const startedBars = charts[0].datasets[0].filter(v => v > 0);
    same(startedBars, funnel.days.map(d => d.started).filter(v => v > 0), 'funnel chart, started bars');
    check(charts[0].datasets[0].length === 14, 'funnel chart has every day of the range');
    same(charts[1].datasets[0], failuresApi.total.map(c => c.count), 'failures chart');
    check(byDay.size > 0, 'funnel days');

    await page.screenshot({ path: screenshot, fullPage: true });
    same(consoleErrors, [], 'console errors');
    same(foreign, [], 'requests to other hosts');
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
    child.stdin.end();
  }
}

main().then(() => {
  if (failures.length) {
    for (const f of failures) console.error('FAILED: ' + f);
    process.exit(1);
  }
  console.log('dashboard checked in Chromium; screenshot ' + screenshot);
}, e => {
  console.error('FAILED: ' + (e && e.stack || e));
  process.exit(1);
});

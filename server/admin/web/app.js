// The dashboard: reads the admin API and draws it. No framework; Chart.js from the server's
// own assets. Refreshes the live figures every few seconds and the rest on demand.
'use strict';

const LIVE_REFRESH_MS = 3000;
const LIVE_HISTORY = 40;        // points kept in the live chart
const DEFAULT_DAYS = 14;        // days shown when the page opens
const DAY_MS = 86400000;
const COLORS = ['#2f6fd6', '#3ba272', '#e0a100', '#7a4fd0', '#d64545'];

const state = { charts: {}, liveHistory: [], liveTimer: null };

function $(id) { return document.getElementById(id); }

function isoDay(ms) { return new Date(ms).toISOString().slice(0, 10); }

function token() { return sessionStorage.getItem('zenk-admin-token') || ''; }

function setStatus(text) { $('status').textContent = text; }

async function api(path, params) {
  const query = new URLSearchParams(params || {}).toString();
  const headers = {};
  if (token()) headers.Authorization = 'Bearer ' + token();
  const res = await fetch(path + (query ? '?' + query : ''), { headers, cache: 'no-store' });
  if (res.status === 401) {
    $('token-form').hidden = false;
    throw new Error('this address needs the admin token');
  }
  const body = await res.json();
  if (!res.ok) throw new Error(body.error || res.statusText);
  return body;
}

function filterParams() {
  const p = {};
  if ($('from').value) p.from = $('from').value;
  if ($('to').value) p.to = $('to').value;
  if ($('channel').value.trim()) p.channel = $('channel').value.trim();
  return p;
}

function fmtPct(v) { return v === null || v === undefined ? '–' : v.toFixed(1) + ' %'; }
function fmtNum(v) { return v === null || v === undefined ? '–' : String(v); }

function cell(row, text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}

function fillTable(id, rows, columns, emptyText) {
  const body = $(id).querySelector('tbody');
  body.replaceChildren();
  if (rows.length === 0) {
    const tr = body.insertRow();
    const td = cell(tr, emptyText, 'empty');
    td.colSpan = columns.length;
    return;
  }
  for (const r of rows) {
    const tr = body.insertRow();
    for (const [get, cls, title] of columns) {
      const td = cell(tr, get(r), cls);
      if (title) td.title = title(r);
    }
  }
}

function chart(id, config) {
  if (state.charts[id]) state.charts[id].destroy();
  state.charts[id] = new Chart($(id), config);
}

// Every day of the range, zeros where nothing happened, so gaps show as gaps.
function daysOfRange(days, params) {
  if (!params.from || !params.to) return days;
  const byDay = new Map(days.map(d => [d.day, d]));
  const out = [];
  for (let t = Date.parse(params.from); t <= Date.parse(params.to); t += DAY_MS) {
    const day = isoDay(t);
    out.push(byDay.get(day) || { day, started: 0, downloaded: 0, confirmed: 0, launched: 0 });
  }
  return out;
}

function showFunnel(data, params) {
  const t = data.total;
  for (const k of ['started', 'downloaded', 'confirmed', 'launched']) $('total-' + k).textContent = t[k];
  for (const k of ['downloaded', 'confirmed', 'launched']) $('pct-' + k).textContent = fmtPct(t.conversion[k]);
  $('pct-overall').textContent = fmtPct(t.conversion.overall);
  const days = daysOfRange(data.days, params);
  const stages = ['started', 'downloaded', 'confirmed', 'launched'];
  chart('funnel-chart', {
    type: 'bar',
    data: {
      labels: days.map(d => d.day),
      datasets: stages.map((s, i) => ({ label: s, data: days.map(d => d[s]), backgroundColor: COLORS[i] })),
    },
    options: { maintainAspectRatio: false, animation: false, scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } },
  });
  fillTable('funnel-table', data.days.slice().reverse(), [
    [d => d.day], [d => d.started, 'num'],
    [d => d.downloaded + ' (' + fmtPct(d.conversion.downloaded) + ')', 'num'],
    [d => d.confirmed + ' (' + fmtPct(d.conversion.confirmed) + ')', 'num'],
    [d => d.launched + ' (' + fmtPct(d.conversion.launched) + ')', 'num'],
    [d => fmtPct(d.conversion.overall), 'num'],
  ], 'No installs in this range.');
}

function showFailures(data) {
  const causes = data.total;
  chart('failures-chart', {
    type: 'bar',
    data: {
      labels: causes.map(c => c.name + (c.http_status ? ' (HTTP ' + c.http_status + ')' : '')),
      datasets: [{ label: 'failures', data: causes.map(c => c.count), backgroundColor: COLORS[4] }],
    },
    options: {
      indexAxis: 'y', maintainAspectRatio: false, animation: false,
      plugins: { legend: { display: false } },
      scales: { x: { beginAtZero: true, ticks: { precision: 0 } } },
    },
  });
  fillTable('failures-table', causes, [
    [c => c.name], [c => c.http_status || ''], [c => c.count, 'num'],
  ], 'No failures in this range.');
}

function showReleases(data) {
  fillTable('releases-table', data.releases, [
    [r => r.id, 'num'], [r => r.channel], [r => r.name], [r => r.md5.slice(0, 12) + '…', 'md5', r => r.md5],
    [r => r.published_ms ? new Date(r.published_ms).toISOString().slice(0, 16).replace('T', ' ') : ''],
    [r => r.revoked_ms === null ? 'published' : 'revoked'],
    [r => r.confirmed, 'num'], [r => r.rejected, 'num'],
  ], 'No releases.');
  $('unmatched-rejected').textContent = data.unmatched_rejected;
}

function showOs(data) {
  fillTable('os-table', data.os_versions, [
    [o => JSON.stringify(o.os)], [o => o.failed_downloads, 'num'],
  ], 'No failed downloads in this range.');
}

function showTimings(data) {
  fillTable('timings-table', data.timings, [
    [t => t.name], [t => t.phase], [t => t.count, 'num'],
    [t => (t.mean_ms === null ? '–' : t.mean_ms.toFixed(1)), 'num'], [t => t.failures, 'num'],
  ], 'No timings in this range.');
}

function showLive(live) {
  $('live-open').textContent = live.open_connections;
  $('live-rate').textContent = live.messages_per_second.toFixed(1);
  $('live-queue').textContent = live.queue_depth;
  $('live-drops').textContent = live.drops;
  $('live-verdicts').textContent = live.verdicts.true + ' / ' + live.verdicts.false;
  $('live-commit').textContent = live.commit_ms_mean === null ? '–' : live.commit_ms_mean.toFixed(2);
  $('live-updated').textContent = 'updated ' + new Date().toLocaleTimeString();
  state.liveHistory.push({ t: new Date().toLocaleTimeString(), v: live.messages_per_second });
  if (state.liveHistory.length > LIVE_HISTORY) state.liveHistory.shift();
  const c = state.charts['live-chart'];
  if (c) {
    c.data.labels = state.liveHistory.map(p => p.t);
    c.data.datasets[0].data = state.liveHistory.map(p => p.v);
    c.update();
  } else {
    chart('live-chart', {
      type: 'line',
      data: {
        labels: state.liveHistory.map(p => p.t),
        datasets: [{ label: 'messages / s', data: state.liveHistory.map(p => p.v), borderColor: COLORS[0], pointRadius: 2 }],
      },
      options: { maintainAspectRatio: false, animation: false, plugins: { legend: { display: false } }, scales: { y: { beginAtZero: true } } },
    });
  }
}

async function refreshLive() {
  try {
    showLive(await api('/api/live'));
  } catch (e) {
    setStatus('Live figures: ' + e.message);
  }
}

async function refreshAll() {
  const params = filterParams();
  setStatus('');
  try {
    const [funnel, failures, releases, os, timings] = await Promise.all([
      api('/api/funnel', params), api('/api/failures', params), api('/api/releases', params),
      api('/api/os', params), api('/api/timings', params),
    ]);
    showFunnel(funnel, params);
    showFailures(failures);
    showReleases(releases);
    showOs(os);
    showTimings(timings);
    document.body.dataset.loaded = 'yes';
  } catch (e) {
    setStatus(e.message);
  }
  await refreshLive();
}

function start() {
  Chart.defaults.animation = false;
  const now = Date.now();
  $('to').value = isoDay(now);
  $('from').value = isoDay(now - (DEFAULT_DAYS - 1) * DAY_MS);
  $('filter').addEventListener('submit', e => { e.preventDefault(); refreshAll(); });
  $('token-form').addEventListener('submit', e => {
    e.preventDefault();
    sessionStorage.setItem('zenk-admin-token', $('token').value);
    $('token').value = '';
    $('token-form').hidden = true;
    refreshAll();
  });
  refreshAll();
  state.liveTimer = setInterval(refreshLive, LIVE_REFRESH_MS);
}

document.addEventListener('DOMContentLoaded', start);

// The page at the agent's address: reads /stats, /policy and the event
// stream through the same API as any client, and writes the policy only
// when the user asks it to allow a name.
'use strict';

const TOKEN_KEY = 'quelvane-token';
const MAX_ROWS = 1000;
const STATS_EVERY_MS = 5000;

const $ = (id) => document.getElementById(id);

// ---- talking to the agent -------------------------------------------------

let tokenWaiters = [];

function authHeaders(extra) {
  const headers = new Headers(extra || {});
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) headers.set('Authorization', 'Bearer ' + token);
  return headers;
}

// fetch() with the token; on 401 asks for the token and tries again.
async function api(path, options) {
  for (;;) {
    const opts = Object.assign({}, options || {});
    opts.headers = authHeaders(opts.headers);
    opts.cache = 'no-store';
    opts.credentials = 'omit';
    const res = await fetch(path, opts);
    if (res.status !== 401) return res;
    const had = sessionStorage.getItem(TOKEN_KEY);
    await askToken(had ? 'The agent refused that token. Enter the API token again.' : null);
  }
}

function askToken(message) {
  $('token-panel').hidden = false;
  if (message) $('token-message').textContent = message;
  $('connection').textContent = 'Waiting for the API token';
  $('token-input').focus();
  return new Promise((resolve) => tokenWaiters.push(resolve));
}

$('token-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const value = $('token-input').value.trim();
  if (!value) return;
  sessionStorage.setItem(TOKEN_KEY, value);
  $('token-input').value = '';
  $('token-panel').hidden = true;
  const waiters = tokenWaiters;
  tokenWaiters = [];
  waiters.forEach((w) => w());
});

// ---- formatting -----------------------------------------------------------

const numberFormat = new Intl.NumberFormat();
const fmt = (n) => numberFormat.format(n);
const timeOf = (seconds, withSeconds) =>
  new Date(seconds * 1000).toLocaleTimeString([], withSeconds ? {} : { hour: '2-digit', minute: '2-digit' });

function duration(seconds) {
  const d = Math.floor(seconds / 86400), h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60), s = seconds % 60;
  if (d) return `${d} d ${h} h`;
  if (h) return `${h} h ${m} min`;
  if (m) return `${m} min ${s} s`;
  return `${s} s`;
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

const baseName = (path) => (path ? path.split(/[\\/]/).pop() : '');

// ---- tiles, charts and top lists ------------------------------------------

function showTiles(s) {
  const t = s.tiles;
  $('tile-run-mode').textContent = t.run_mode || '–';
  $('tile-policy-mode').textContent = t.policy_mode || '–';
  $('tile-capture').textContent = (t.capture_enabled ? 'on' : 'off') + (t.capture_provider ? ` (${t.capture_provider})` : '');
  $('tile-capture-error').textContent = t.capture_last_error;
  $('tile-queries').textContent = `${fmt(t.queries_today)} queries`;
  const share = t.queries_today ? Math.round((100 * t.blocks_today) / t.queries_today) : 0;
  $('tile-blocks').textContent = `${fmt(t.blocks_today)} (${share} %)`;
  $('tile-lists').textContent = `${fmt(t.names_in_lists)} names`;
  $('tile-uptime').textContent = duration(t.uptime_seconds);
}

function drawChart(canvas, series, unit, labelEvery) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth || canvas.width, height = canvas.clientHeight || canvas.height;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const g = canvas.getContext('2d');
  g.scale(ratio, ratio);
  const style = getComputedStyle(document.documentElement);
  const color = (name) => style.getPropertyValue(name).trim();
  const left = 48, bottom = 22, top = 8, right = 8;
  const n = series.allowed.length;
  let peak = 0, peakAt = 0, allowed = 0, blocked = 0;
  for (let i = 0; i < n; i++) {
    const v = series.allowed[i] + series.blocked[i];
    allowed += series.allowed[i];
    blocked += series.blocked[i];
    if (v > peak) { peak = v; peakAt = i; }
  }
  const max = Math.max(1, peak);
  const plotW = width - left - right, plotH = height - top - bottom;
  const barW = plotW / n;
  g.clearRect(0, 0, width, height);
  for (let i = 0; i < n; i++) {
    const a = series.allowed[i], b = series.blocked[i];
    if (!a && !b) continue;
    const x = left + i * barW, hb = (b / max) * plotH, ha = (a / max) * plotH;
    g.fillStyle = color('--blocked');
    g.fillRect(x, top + plotH - hb, Math.max(1, barW), hb);
    g.fillStyle = color('--allowed');
    g.fillRect(x, top + plotH - hb - ha, Math.max(1, barW), ha);
  }
  g.fillStyle = color('--muted');
  g.strokeStyle = color('--line');
  g.font = '11px system-ui, sans-serif';
  g.textAlign = 'right';
  g.fillText(fmt(max), left - 4, top + 9);
  g.fillText('0', left - 4, top + plotH);
  g.fillText(unit, left - 4, top + plotH / 2 + 4);
  g.beginPath();
  g.moveTo(left, top + plotH + 0.5);
  g.lineTo(width - right, top + plotH + 0.5);
  g.stroke();
  g.textAlign = 'center';
  for (let i = 0; i < n; i++) {
    const t = series.start + i * series.step;
    if (t % labelEvery === 0) g.fillText(timeOf(t), left + i * barW, height - 6);
  }
  canvas.setAttribute('aria-label', `${canvas.dataset.title}: ${fmt(allowed)} allowed, ${fmt(blocked)} blocked` +
    (peak ? `, at most ${fmt(peak)} ${unit} at ${timeOf(series.start + peakAt * series.step)}` : ''));
  canvas.dataset.total = String(allowed + blocked);
}

function fillTable(id, items, columns, empty, action) {
  const body = $(id).tBodies[0];
  body.textContent = '';
  if (!items.length) {
    const td = cell(body.insertRow(), empty, 'empty');
    td.colSpan = $(id).tHead.rows[0].cells.length;
    return;
  }
  for (const item of items) {
    const row = body.insertRow();
    for (const c of columns) cell(row, c(item), c.num ? 'num' : '');
    if (action) action(row, item);
  }
}

const counted = (item) => fmt(item.count) + (item.error ? ` (±${fmt(item.error)})` : '');
counted.num = true;

function showTops(s) {
  const t = s.top;
  $('top-window').textContent = `since ${timeOf(t.since)} (${fmt(t.events)} events)`;
  fillTable('top-blocked', t.blocked_names, [(i) => i.name, counted], 'Nothing blocked', (row, item) => {
    row.insertCell().appendChild(allowButton(item.name));
  });
  fillTable('top-asked', t.asked_names, [(i) => i.name, counted], 'No names asked');
  fillTable('top-programs', t.programs, [(i) => baseName(i.process), (i) => i.user, counted],
    'No program known');
  fillTable('top-lists', t.lists, [(i) => i.list, counted], 'No list hits');
  fillTable('top-rules', t.rules, [(i) => i.rule, counted], 'No rule hits');
}

async function refreshStats() {
  try {
    const res = await api('/stats');
    if (!res.ok) throw new Error(`GET /stats: ${res.status}`);
    const s = await res.json();
    showTiles(s);
    drawChart($('chart-day'), s.per_minute, '/min', 4 * 3600);
    drawChart($('chart-hour'), s.per_ten_seconds, '/10 s', 600);
    showTops(s);
    document.body.dataset.statsAt = String(s.now);
  } catch (err) {
    $('connection').textContent = `Cannot read the agent's figures: ${err.message}`;
  }
}

// ---- the live log ---------------------------------------------------------

const events = [];  // newest last, at most MAX_ROWS
let pending = [];   // received, not yet drawn
let paused = false;
let lastSeq = 0, drawnSeq = 0;
let framePending = false;

function filters() {
  return {
    blocked: $('filter-blocked').checked,
    name: $('filter-name').value.trim().toLowerCase(),
    program: $('filter-program').value.trim().toLowerCase(),
  };
}

function nameOf(e) { return e.dns_name || e.dst || ''; }
function programOf(e) { return e.process ? baseName(e.process) : (e.service || ''); }

function matches(e, f) {
  if (f.blocked && e.action !== 'block') return false;
  if (f.name && !nameOf(e).toLowerCase().includes(f.name)) return false;
  if (f.program && !`${e.process || ''} ${e.user || ''} ${e.service || ''}`.toLowerCase().includes(f.program)) return false;
  return true;
}

function logRow(e) {
  const row = document.createElement('tr');
  row.dataset.seq = e.seq;
  cell(row, timeOf(e.ts, true));
  const program = cell(row, programOf(e));
  if (e.user || e.pid) program.title = [e.process, e.user, e.pid ? `pid ${e.pid}` : ''].filter(Boolean).join(', ');
  cell(row, nameOf(e));
  cell(row, e.dns_type || (e.protocol === 'icmp' || !e.protocol ? `ICMP ${e.icmp_type}` : e.protocol.toUpperCase()));
  cell(row, e.action, e.action === 'block' ? 'verdict-block' : '');
  cell(row, e.list ? `list ${e.list}` : (e.rule || ''));
  const act = row.insertCell();
  if (e.action === 'block' && e.dns_name) act.appendChild(allowButton(e.dns_name));
  return row;
}

function rebuildLog() {
  const f = filters();
  const body = $('log').tBodies[0];
  const fragment = document.createDocumentFragment();
  for (let i = events.length - 1; i >= 0; i--) {
    if (matches(events[i], f)) fragment.appendChild(logRow(events[i]));
  }
  body.textContent = '';
  body.appendChild(fragment);
  showLogCount();
}

function showLogCount() {
  const shown = $('log').tBodies[0].rows.length;
  $('log-count').textContent = `${fmt(shown)} of the last ${fmt(events.length)} events` + (paused ? ', paused' : '');
  document.body.dataset.drawnSeq = String(drawnSeq);
}

// Draws what came since the last frame: however fast events come, one frame
// adds at most MAX_ROWS rows and the table never holds more.
function drawPending() {
  framePending = false;
  if (paused || !pending.length) return;
  const batch = pending.length > MAX_ROWS ? pending.slice(-MAX_ROWS) : pending;
  pending = [];
  const f = filters();
  const body = $('log').tBodies[0];
  const fragment = document.createDocumentFragment();
  for (let i = batch.length - 1; i >= 0; i--) {
    if (matches(batch[i], f)) fragment.appendChild(logRow(batch[i]));
  }
  body.insertBefore(fragment, body.firstChild);
  while (body.rows.length > MAX_ROWS) body.deleteRow(-1);
  drawnSeq = batch[batch.length - 1].seq;
  showLogCount();
}

function received(e) {
  if (typeof e.seq !== 'number') return;
  lastSeq = e.seq;
  events.push(e);
  if (events.length > MAX_ROWS) events.splice(0, events.length - MAX_ROWS);
  pending.push(e);
  if (pending.length > MAX_ROWS) pending.splice(0, pending.length - MAX_ROWS);
  if (!framePending && !paused) {
    framePending = true;
    requestAnimationFrame(drawPending);
  }
}

async function followStream() {
  let run = null;
  for (;;) {
    try {
      // From the oldest event the agent still holds, then live; the log
      // keeps the newest MAX_ROWS of them.
      const res = await api(`/events/stream?after=${lastSeq}`);
      if (!res.ok) throw new Error(`GET /events/stream: ${res.status}`);
      const thisRun = res.headers.get('Quelvane-Run');
      if (run && thisRun !== run) {
        // The agent restarted: its seq numbers start again.
        events.length = 0;
        pending = [];
        rebuildLog();
      }
      run = thisRun;
      $('connection').textContent = 'Live';
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
          const line = buffer.slice(0, nl);
          buffer = buffer.slice(nl + 1);
          if (line.trim()) received(JSON.parse(line));
        }
      }
      $('connection').textContent = 'Stream ended; reconnecting…';
    } catch (err) {
      $('connection').textContent = `Not connected: ${err.message}`;
    }
    await new Promise((r) => setTimeout(r, 1000));
  }
}

$('filters').addEventListener('submit', (e) => e.preventDefault());
for (const id of ['filter-blocked', 'filter-name', 'filter-program']) {
  $(id).addEventListener('input', rebuildLog);
  $(id).addEventListener('change', rebuildLog);
}
$('pause').addEventListener('click', () => {
  paused = !paused;
  $('pause').setAttribute('aria-pressed', String(paused));
  $('pause').textContent = paused ? 'Resume' : 'Pause';
  if (!paused) {
    pending = [];
    if (events.length) drawnSeq = events[events.length - 1].seq;
    rebuildLog();
  } else {
    showLogCount();
  }
});

// ---- allowing a name ------------------------------------------------------

function allowButton(name) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'allow';
  b.textContent = 'Allow';
  b.setAttribute('aria-label', `Allow ${name}`);
  b.addEventListener('click', () => allowName(name));
  return b;
}

function showChange(text, isError, undo) {
  $('change').hidden = false;
  $('change').classList.toggle('error', !!isError);
  $('change-text').textContent = text;
  const button = $('change-undo');
  button.hidden = !undo;
  button.onclick = undo || null;
  (undo ? button : $('change-close')).focus();
}
$('change-close').addEventListener('click', () => { $('change').hidden = true; });

// A policy write that names the policy it read: 412 means another client
// changed it in between, and nothing was written.
async function writePolicy(text, etag) {
  const res = await api('/policy', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'If-Match': etag },
    body: text,
  });
  const body = await res.text();
  return { res, body, etag: res.headers.get('ETag') };
}

const STALE = 'The policy was changed elsewhere since this page read it, so nothing was written. Reload the policy and try again.';

// The policy's text with `ruleText` as its first rule. The rest is kept byte
// for byte: the stored text reads {"mode":..,"default_action":..,"rules":[..]},
// and a JSON string cannot hold an unescaped quote, so the first ,"rules":[
// is the list's start.
function withFirstRule(policyText, ruleText) {
  const key = ',"rules":[';
  const at = policyText.indexOf(key);
  if (at < 0) return null;
  const start = at + key.length;
  const rest = policyText.slice(start).replace(/^\s+/, '');
  return policyText.slice(0, start) + ruleText + (rest.startsWith(']') ? '' : ',') + rest;
}

async function allowName(name) {
  try {
    const read = await api('/policy');
    if (!read.ok) throw new Error(`GET /policy: ${read.status}`);
    const etag = read.headers.get('ETag');
    const before = (await read.text()).trim();
    const rule = { name: 'allowed from the page', dns_name: name, action: 'allow' };
    const ruleText = JSON.stringify(rule);
    const after = withFirstRule(before, ruleText);
    if (!after) throw new Error('the policy has an unexpected form');
    const written = await writePolicy(after, etag);
    if (written.res.status === 412) return showChange(STALE, true);
    if (!written.res.ok) throw new Error(`POST /policy: ${written.res.status} ${written.body.trim()}`);
    showChange(`Allowed ${name}: added ${ruleText} as the first rule of the policy.`, false, async () => {
      const undone = await writePolicy(before, written.etag);
      if (undone.res.status === 412) return showChange(STALE, true);
      if (!undone.res.ok) return showChange(`Undo failed: ${undone.res.status} ${undone.body.trim()}`, true);
      showChange(`Undone: the rule allowing ${name} was removed; the policy is as it was.`, false);
    });
  } catch (err) {
    showChange(`Could not allow ${name}: ${err.message}`, true);
  }
}

// ---- start ----------------------------------------------------------------

for (const id of ['chart-day', 'chart-hour']) $(id).dataset.title = $(id).getAttribute('aria-label');
refreshStats();
setInterval(refreshStats, STATS_EVERY_MS);
followStream();

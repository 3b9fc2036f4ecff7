// Loads pages through the running service in headless Chromium and checks
// what a visitor sees: the title and main text in the chosen language, and
// that the page's style sheet was applied (a computed style, not a status).
// Keeps a screenshot of each page in the output folder.
//
//   node pages_test.mjs <program> <shipped assets folder> <output folder> <node_modules>
//
// Exits 0 when every case passes, 1 when one fails, 77 when Chromium is missing.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [program, shippedAssets, outDir, nodeModules] = process.argv.slice(2);
const chromiumPath = '/usr/bin/chromium';
const hostName = 'shop.test';

if (!fs.existsSync(chromiumPath)) {
  console.log(`SKIPPED: ${chromiumPath} is not installed and could not be installed`);
  process.exit(77);
}
const { chromium } = await import(
  pathToFileURL(path.join(nodeModules, 'playwright-core', 'index.mjs')).href);

// The whole run stops by itself, whatever hangs.
const deadline = setTimeout(() => {
  console.error('FAIL: the browser test did not finish within 150 s');
  stopServer();
  process.exit(1);
}, 150_000);

// A host folder with a page and a style sheet of its own, beside the shipped
// standard folder. The browser sends the port in Host, and host folders are
// matched to Host exactly, so the folder's name carries the port too.
const assets = fs.mkdtempSync(path.join(os.tmpdir(), 'maintenance-browser-'));
function makeAssets(port) {
  const host = path.join(assets, `${hostName}:${port}`);
  fs.cpSync(path.join(shippedAssets, 'standard'), path.join(assets, 'standard'), { recursive: true });
  fs.mkdirSync(path.join(host, 'src'), { recursive: true });
  fs.writeFileSync(path.join(host, 'index.html'), `<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Shop closed for stocktaking</title>
<link rel="stylesheet" href="/src/style.css">
</head>
<body>
<main><h1>Closed for stocktaking</h1><p>The shop opens again on Monday.</p></main>
</body>
</html>
`);
  fs.writeFileSync(path.join(host, 'src', 'style.css'),
                   'body { background: rgb(255, 248, 220); }\nh1 { color: rgb(128, 0, 64); }\n');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

let server = null;
function stopServer() {
  if (server && server.exitCode === null) process.kill(server.pid, 'SIGKILL');
}

// True when process `pid` holds a socket listening on TCP `port`: the
// socket's inode, from /proc/net/tcp{,6} (state 0A), is among its descriptors.
function listensOn(pid, port) {
  const wanted = ':' + port.toString(16).toUpperCase().padStart(4, '0');
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = fs.readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === '0A' && f[1].endsWith(wanted)) inodes.add(`socket:[${f[9]}]`);
    }
  }
  if (inodes.size === 0) return false;
  let fds = [];
  try { fds = fs.readdirSync(`/proc/${pid}/fd`); } catch { return false; }
  return fds.some((fd) => {
    try { return inodes.has(fs.readlinkSync(`/proc/${pid}/fd/${fd}`)); } catch { return false; }
  });
}

// Starts the program and waits until it listens itself: a port found free
// may be taken by another process first, and then another port is tried.
// Host folders carry the port, so the assets are made for each port tried.
async function startServer() {
  let stderr = '';
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    makeAssets(port);
    server = spawn(program, ['-l', `127.0.0.1:${port}`, '-f', assets], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    stderr = '';
    server.stderr.on('data', (chunk) => { stderr += chunk; });
    server.stdout.resume();
    for (let i = 0; i < 400; i++) {
      if (server.exitCode !== null) break;
      if (listensOn(server.pid, port) && await canConnect(port)) return port;
      await new Promise((r) => setTimeout(r, 25));
    }
    stopServer();
    if (!stderr.includes('address already in use')) break;
  }
  throw new Error(`the service did not start: ${stderr}`);
}

// Each case: the page to load, as whom, and what the visitor must see.
function cases(port) {
  const standard = `http://127.0.0.1:${port}`;
  const accent = 'rgb(47, 79, 162)';
  return [
    {
      name: 'standard-index-it',
      url: `${standard}/`,
      locale: 'it-IT',
      title: 'Temporaneamente non disponibile',
      heading: 'Torniamo presto',
      text: 'Questo sito è temporaneamente non disponibile.',
      lang: 'it',
      styles: [['main', 'borderTopColor', accent], ['body', 'backgroundColor', 'rgb(246, 246, 248)']],
    },
    {
      name: 'standard-index-de',
      url: `${standard}/`,
      locale: 'de-DE',
      title: 'Vorübergehend nicht verfügbar',
      heading: 'Wir sind bald zurück',
      text: 'Diese Website ist vorübergehend nicht verfügbar.',
      lang: 'de',
      styles: [['main', 'borderTopColor', accent], ['a', 'color', accent]],
    },
    {
      name: 'standard-maintenance-fr-dark',
      url: `${standard}/maintenance`,
      locale: 'fr-FR',
      colorScheme: 'dark',
      title: 'Maintenance en cours',
      heading: 'Maintenance en cours',
      text: 'Nous améliorons ce site',
      lang: 'fr',
      styles: [['body', 'backgroundColor', 'rgb(18, 18, 22)'], ['h1', 'color', 'rgb(236, 236, 241)']],
    },
    {
      name: 'host-index',
      url: `http://${hostName}:${port}/`,
      locale: 'en-US',
      title: 'Shop closed for stocktaking',
      heading: 'Closed for stocktaking',
      text: 'The shop opens again on Monday.',
      lang: 'en',
      // The host's own sheet, not the standard one, styles the page.
      styles: [['h1', 'color', 'rgb(128, 0, 64)'], ['body', 'backgroundColor', 'rgb(255, 248, 220)']],
    },
  ];
}

// The default pages as the README shows them.
const screenshots = ['index', 'maintenance', '404', '500', '502'];

async function check(browser, c) {
  const failures = [];
  const context = await browser.newContext({
    locale: c.locale,
    colorScheme: c.colorScheme ?? 'light',
    viewport: { width: 800, height: 520 },
  });
  try {
    const page = await context.newPage();
    const reply = await page.goto(c.url, { waitUntil: 'load', timeout: 20_000 });
    if (reply.status() !== 200) failures.push(`status ${reply.status()}`);
    const seen = await page.evaluate((styles) => ({
      title: document.title,
      heading: document.querySelector('h1')?.textContent ?? '',
      text: document.querySelector('main')?.innerText ?? '',
      lang: document.documentElement.lang,
      sheets: document.styleSheets.length,
      styles: styles.map(([selector, property]) => {
        const element = document.querySelector(selector);
        return element ? getComputedStyle(element)[property] : '(no element)';
      }),
    }), c.styles);
    if (seen.title !== c.title) failures.push(`title "${seen.title}", want "${c.title}"`);
    if (seen.heading !== c.heading) failures.push(`heading "${seen.heading}", want "${c.heading}"`);
    if (!seen.text.includes(c.text)) failures.push(`main text "${seen.text}" lacks "${c.text}"`);
    if (seen.lang !== c.lang) failures.push(`lang "${seen.lang}", want "${c.lang}"`);
    if (seen.sheets !== 1) failures.push(`${seen.sheets} style sheets loaded, want 1`);
    c.styles.forEach(([selector, property, want], i) => {
      if (seen.styles[i] !== want) {
        failures.push(`${selector} ${property} is ${seen.styles[i]}, want ${want}`);
      }
    });
    await page.screenshot({ path: path.join(outDir, `${c.name}.png`) });
  } finally {
    await context.close();
  }
  return failures;
}

async function screenshot(browser, port, name) {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 720, height: 440 } });
  try {
    const page = await context.newPage();
    const target = name === 'index' ? '/' : `/${name}`;
    await page.goto(`http://127.0.0.1:${port}${target}`, { waitUntil: 'load', timeout: 20_000 });
    await page.screenshot({ path: path.join(outDir, `default-${name}.png`) });
  } finally {
    await context.close();
  }
}

let passed = 0;
let failed = 0;
let browser = null;
try {
  fs.mkdirSync(outDir, { recursive: true });
  const port = await startServer();
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    timeout: 60_000,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-proxy-server', `--host-resolver-rules=MAP ${hostName} 127.0.0.1`,
    ],
  });
  for (const c of cases(port)) {
    const failures = await check(browser, c);
    if (failures.length === 0) {
      passed++;
      console.log(`ok   ${c.name}`);
    } else {
      failed++;
      console.log(`FAIL ${c.name}: ${failures.join('; ')}`);
    }
  }
  for (const name of screenshots) await screenshot(browser, port, name);
  console.log(`screenshots in ${outDir}`);
} catch (error) {
  failed++;
  console.log(`FAIL ${error.stack ?? error}`);
} finally {
  if (browser) await browser.close();
  stopServer();
  fs.rmSync(assets, { recursive: true, force: true });
  clearTimeout(deadline);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

// Loads a site's page in headless Chromium through nginx while the site's
// application fails every request with 503, and the service answers as
// nginx's error backend (error_backend_test.py --serve starts the three):
// the visitor gets 503 and the host's maintenance page in its language, and
// the page's style sheet and icon, which the application failed too, load
// and apply (a computed style, and the image's size). Keeps a screenshot of
// each page in the output folder.
//
//   node browser_test.mjs <program> <work folder> <output folder> <node_modules> [driver options]
//
// Driver options go to error_backend_test.py (--error-backend off shows
// what fails without the mode). Exits 0 when every case passes, 1 when one
// fails, 77 when Chromium or nginx is missing.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [program, work, outDir, nodeModules, ...driverOptions] = process.argv.slice(2);
const chromiumPath = '/usr/bin/chromium';
const driverPath = path.join(path.dirname(fileURLToPath(import.meta.url)), 'error_backend_test.sh');

if (!fs.existsSync(chromiumPath)) {
  console.log(`SKIPPED: ${chromiumPath} is not installed and could not be installed`);
  process.exit(77);
}
const { chromium } = await import(
  pathToFileURL(path.join(nodeModules, 'playwright-core', 'index.mjs')).href);

// The driver runs until its standard input closes; SIGTERM stops it too.
// Either way it stops nginx, the service and the application itself.
let driver = null;
const running = () => driver && driver.exitCode === null && driver.signalCode === null;
function signalDriver() {
  if (running()) process.kill(driver.pid, 'SIGTERM');
}
process.on('exit', signalDriver);
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));

// Closes the driver's input and waits for it to have stopped everything;
// SIGTERM when it takes longer than it should.
async function stopDriver() {
  if (!running()) return;
  const exited = new Promise((resolve) => driver.on('exit', resolve));
  driver.stdin.end();
  const timer = setTimeout(signalDriver, 20_000);
  await exited;
  clearTimeout(timer);
}

// The whole run stops by itself, whatever hangs.
const deadline = setTimeout(() => {
  console.error('FAIL: the browser test did not finish within 150 s');
  process.exit(1);
}, 150_000);

// Starts the driver and resolves with what it prints once everything
// listens ({port, host}), or with its exit code when it ends first.
function startDriver() {
  driver = spawn('sh', [driverPath, program, work, '--serve', ...driverOptions], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolve) => {
    const lines = readline.createInterface({ input: driver.stdout });
    const seen = [];
    lines.on('line', (line) => {
      if (line.startsWith('{')) resolve(JSON.parse(line));
      else seen.push(line);
    });
    driver.on('exit', (code) => resolve({ exitCode: code, output: seen.join('\n') }));
  });
}

// The colours are those of the host's style sheet in error_backend_test.py.
const cases = [
  { name: 'en', locale: 'en-US', lang: 'en' },
  { name: 'de', locale: 'de-DE', lang: 'de' },
];
const wantStyles = [
  ['body', 'backgroundColor', 'rgb(255, 248, 220)'],
  ['h1', 'color', 'rgb(128, 0, 64)'],
];

async function check(browser, origin, host, c) {
  const failures = [];
  const context = await browser.newContext({ locale: c.locale, viewport: { width: 640, height: 360 } });
  try {
    const page = await context.newPage();
    const reply = await page.goto(`${origin}/shop/cart?step=2`, { waitUntil: 'load', timeout: 20_000 });
    if (reply.status() !== 503) failures.push(`status ${reply.status()}, want 503`);
    const retryAfter = reply.headers()['retry-after'];
    if (retryAfter !== '300') failures.push(`Retry-After ${retryAfter}, want 300`);
    const seen = await page.evaluate((styles) => {
      const img = document.querySelector('img');
      return {
        title: document.title,
        lang: document.documentElement.lang,
        sheets: document.styleSheets.length,
        image: img ? [img.complete, img.naturalWidth, img.naturalHeight] : null,
        styles: styles.map(([selector, property]) => {
          const element = document.querySelector(selector);
          return element ? getComputedStyle(element)[property] : '(no element)';
        }),
      };
    }, wantStyles);
    const title = `${host} maintenance`;
    if (seen.title !== title) failures.push(`title "${seen.title}", want "${title}"`);
    if (seen.lang !== c.lang) failures.push(`lang "${seen.lang}", want "${c.lang}"`);
    if (seen.sheets !== 1) failures.push(`${seen.sheets} style sheets, want 1`);
    wantStyles.forEach(([selector, property, want], i) => {
      if (seen.styles[i] !== want) failures.push(`${selector} ${property} is ${seen.styles[i]}, want ${want}`);
    });
    // The icon is a 2×2 PNG: a refused or broken image has no size.
    if (JSON.stringify(seen.image) !== JSON.stringify([true, 2, 2])) {
      failures.push(`the icon loaded as ${JSON.stringify(seen.image)}, want a 2×2 image`);
    }
    await page.screenshot({ path: path.join(outDir, `error-backend-503-${c.name}.png`) });
  } finally {
    await context.close();
  }
  return failures;
}

let passed = 0;
let failed = 0;
let skipped = false;
let browser = null;
try {
  fs.mkdirSync(outDir, { recursive: true });
  const started = await startDriver();
  if (started.exitCode === 77) {
    console.log(started.output);
    skipped = true;
  } else if (started.port === undefined) {
    throw new Error(`the driver ended with ${started.exitCode}:\n${started.output}`);
  } else {
    const origin = `http://${started.host}:${started.port}`;
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      timeout: 60_000,
      args: [
        '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--no-proxy-server', `--host-resolver-rules=MAP ${started.host} 127.0.0.1`,
      ],
    });
    for (const c of cases) {
      const failures = await check(browser, origin, started.host, c);
      if (failures.length === 0) {
        passed++;
        console.log(`ok   503 page, ${c.name}`);
      } else {
        failed++;
        console.log(`FAIL 503 page, ${c.name}: ${failures.join('; ')}`);
      }
    }
    console.log(`screenshots in ${outDir}`);
  }
} catch (error) {
  failed++;
  console.log(`FAIL ${error.stack ?? error}`);
} finally {
  if (browser) await browser.close();
  await stopDriver();
  clearTimeout(deadline);
}
if (skipped) process.exit(77);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

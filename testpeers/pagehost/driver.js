// Drives the page host from Node: starts it, opens the launcher page in Debian's Chromium and
// carries the web messages between the page and the host, as the web view's message channel
// would. The window's size follows "kt_mode" and "kt_menu" as the launcher window's does.
//
//   node driver.js PAGEHOST [pagehost options]    opens the page in a visible browser (the demo)
'use strict';

const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const loginSize = { width: 780, height: 329 };
const mainSize = { width: 1200, height: 640 };
const slimWidth = 1040;

// Starts the page host; resolves with its addresses once it is serving.
function startHost(program, args = []) {
  return new Promise((resolve, reject) => {
    const proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: proc.stdout });
    proc.once('error', reject);
    proc.once('exit', (code) => reject(new Error(`pagehost ended (${code}) before it was ready`)));
    lines.once('line', (line) => {
      const info = JSON.parse(line);
      const host = {
        ...info,
        proc,
        // One request to the host's channel; gives the decoded reply.
        async send(path, body) {
          const res = await fetch(info.channel + path, body === undefined ? {} : {
            method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
          });
          const data = await res.json();
          if (!res.ok) throw new Error(`${path}: ${data.error}`);
          return data;
        },
        record() { return this.send('/record'); },
        stop() {
          if (proc.exitCode === null) {
            proc.stdin.end();
            proc.kill('SIGTERM');
          }
          return new Promise((done) => (proc.exitCode !== null ? done() : proc.once('exit', () => done())));
        },
      };
      resolve(host);
    });
  });
}

function launchBrowser(headless = true) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--font-render-hinting=none',
      '--disable-features=Translate', '--no-first-run'],
  });
}

// Opens the page of host in a new context of browser and bridges its messages.
async function openPage(browser, host) {
  const context = await browser.newContext({ viewport: loginSize, deviceScaleFactor: 1, locale: 'vi-VN' });
  const page = await context.newPage();
  const script = await (await fetch(host.channel + '/binding.js')).text();
  let slim = false;
  let chain = Promise.resolve();
  await page.exposeBinding('__ktHostPost', (source, text) => {
    const from = source.frame.url();
    // The window's own handling of sizes, for the main frame's calls only.
    if (source.frame === page.mainFrame()) {
      try {
        const m = JSON.parse(text);
        if (m.name === 'kt_mode' && typeof m.args[0] === 'string') {
          slim = false;
          page.setViewportSize(m.args[0] === 'main' ? mainSize : loginSize).catch(() => {});
        } else if (m.name === 'kt_menu' && typeof m.args[0] === 'boolean') {
          slim = m.args[0];
          page.setViewportSize({ width: slim ? slimWidth : mainSize.width, height: page.viewportSize().height })
            .catch(() => {});
        }
      } catch (_) { /* the dispatcher answers malformed messages */ }
    }
    // Messages reach the host in the order they were posted.
    chain = chain.then(() => host.send('/post', { message: text, source: from })).catch(() => {});
    return chain;
  });
  await page.addInitScript({ content: script });

  // The shell's answers and events, run in the page in their order.
  let open = true;
  page.on('close', () => { open = false; });
  (async () => {
    while (open && host.proc.exitCode === null) {
      let scripts;
      try {
        scripts = await host.send('/scripts');
      } catch (_) {
        break;
      }
      for (const s of scripts) {
        if (!open) break;
        await page.evaluate(s).catch(() => {});
      }
    }
  })();

  await page.goto(host.page);
  return { page, context, isSlim: () => slim };
}

module.exports = { startHost, launchBrowser, openPage, loginSize, mainSize };

if (require.main === module) {
  (async () => {
    const [program, ...args] = process.argv.slice(2);
    const host = await startHost(program, args);
    console.log(`Máy chủ: ${host.server}\nTài khoản thử: ${host.user} / mật khẩu: ${host.password}`);
    const browser = await launchBrowser(false);
    const { page } = await openPage(browser, host);
    await new Promise((done) => { page.on('close', done); browser.on('disconnected', done); });
    await browser.close().catch(() => {});
    await host.stop();
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

// The launcher page in Chromium against the real backend and the development server, through the
// page host (testpeers/pagehost). Run by ctest with PAGEHOST set; screenshots go to KT_ARTIFACTS.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const driver = require('../../../../testpeers/pagehost/driver.js');

const pagehost = process.env.PAGEHOST;
const artifacts = process.env.KT_ARTIFACTS || path.join(os.tmpdir(), 'kt-page-artifacts');
const wait = { timeout: 15000 };
const start = 'Nhập tài khoản Korvina để bắt đầu.';
const demo = { user: 'demo', password: 'matkhau123' };
const refused = 'máy chủ từ chối đăng nhập, hãy kiểm tra tài khoản và mật khẩu';

let browser;
before(async () => {
  assert.ok(pagehost, 'PAGEHOST names the page host program');
  fs.mkdirSync(artifacts, { recursive: true });
  browser = await driver.launchBrowser();
});
after(() => browser && browser.close());

// A page host of its own (development server, backend, history file) and the page open on it.
async function open(t, { user, history } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kt-page-'));
  if (history) fs.writeFileSync(path.join(dir, 'accounts.json'), JSON.stringify({ Users: history }));
  const host = await driver.startHost(pagehost, ['--data', dir, ...(user ? ['--user', user] : [])]);
  const { page, context } = await driver.openPage(browser, host);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error' && !/favicon/.test(m.text())) errors.push(m.text()); });
  t.after(async () => {
    await context.close();
    await host.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    assert.deepEqual(errors, [], 'the page reported errors');
  });
  await statusIs(page, '', start);
  const s = { host, page, dir };
  s.count = async (p) => (await host.send('/count', { path: p })).n;
  s.window = async () => (await host.record()).window;
  return s;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const focused = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
const shown = (page, sel) => page.$eval(sel, (e) => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length));

function waitFor(page, fn, arg) { return page.waitForFunction(fn, arg, wait); }

async function statusIs(page, tone, want) {
  try {
    await waitFor(page, ([tone, want]) => {
      const m = document.getElementById('msg');
      return m.textContent === want && m.className === tone && m.title === want && m.hidden === !want;
    }, [tone, want]);
  } catch (e) {
    const got = await page.$eval('#msg', (m) => [m.className, m.textContent]).catch(() => null);
    assert.fail(`status ${JSON.stringify(got)}, want ${JSON.stringify([tone, want])}`);
  }
}

// Polls cond (an async function) until it holds.
async function until(cond, what) {
  for (let i = 0; i < 150; i++) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail('never: ' + what);
}

function textIs(page, sel, want) {
  return waitFor(page, ([sel, want]) => {
    const e = document.querySelector(sel);
    return e && e.textContent === want;
  }, [sel, want]);
}

async function signIn(s, user = demo.user, password = demo.password) {
  await s.page.fill('#account', user);
  await s.page.fill('#password', password);
  await s.page.click('#go');
  await waitFor(s.page, () => document.body.classList.contains('screen-main'));
  await textIs(s.page, '#uname', user.trim());
}

// Waits until a frame of the page has loaded a document whose text holds want.
async function frameHolds(page, frameId, want) {
  const handle = await page.$('#' + frameId);
  for (let i = 0; i < 150; i++) {
    const f = await handle.contentFrame();
    const body = f ? await f.evaluate(() => document.body ? document.body.textContent : '').catch(() => '') : '';
    if (body.includes(want)) return f;
    await page.waitForTimeout(100);
  }
  assert.fail(`frame ${frameId} never showed ${JSON.stringify(want)}`);
}

// Hover and press states, once their transitions have run.
async function settle(page) { await page.waitForTimeout(250); }

async function shot(page, name) {
  await page.mouse.move(1, 1);  // no hover in the picture
  await settle(page);
  await page.screenshot({ path: path.join(artifacts, name + '.png') });
}

// Compares computed styles and element boxes with a table of [selector, property, expected];
// the property "box" compares [x, y, width, height] (null: not compared).
async function checkStyles(page, rows) {
  const bad = await page.evaluate((rows) => rows.map(([sel, prop, want]) => {
    const e = document.querySelector(sel);
    if (!e) return `${sel}: missing`;
    let got;
    if (prop === 'box') {
      const r = e.getBoundingClientRect();
      got = [r.x, r.y, r.width, r.height].map((v, i) => (want[i] === null ? null : Math.round(v * 100) / 100));
      return JSON.stringify(got) === JSON.stringify(want) ? null : `${sel} box: ${JSON.stringify(got)}, want ${JSON.stringify(want)}`;
    }
    got = getComputedStyle(e).getPropertyValue(prop);
    return got === want ? null : `${sel} ${prop}: ${JSON.stringify(got)}, want ${JSON.stringify(want)}`;
  }).filter(Boolean), rows);
  assert.deepEqual(bad, []);
}

const gold = 'rgb(252, 215, 67)', brown = 'rgb(131, 64, 0)', ink = 'rgb(94, 61, 0)', white = 'rgb(255, 255, 255)';
const brownDark = 'rgb(81, 33, 1)', lime = 'rgb(170, 251, 1)';

describe('launcher page', { concurrency: 4 }, () => {
  it('starts with the initial user, then signs in with the trimmed account', async (t) => {
    const s = await open(t, { user: 'demo' });
    const { page } = s;
    assert.equal(await page.title(), 'Korvina');
    assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.characterSet,
      document.querySelector('meta[http-equiv=Content-Security-Policy]').content]), ['vi', 'UTF-8',
      "default-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-src http://127.0.0.1:*"]);
    // Nothing but the page's own origin is asked for.
    assert.deepEqual(await page.evaluate(() => performance.getEntriesByType('resource').map((r) => new URL(r.name).origin)
      .filter((o) => o !== location.origin)), []);
    assert.match(await text(page, '#ver'), /^Máy chủ • https:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(await page.inputValue('#account'), 'demo');
    assert.equal(await focused(page), 'password');

    // Blanks are refused without a command.
    await page.fill('#account', '   ');
    await page.fill('#password', 'x');
    await page.press('#password', 'Enter');
    await statusIs(page, 'error', 'Hãy nhập tài khoản và mật khẩu.');
    assert.equal(await focused(page), 'account');
    await page.fill('#account', 'demo');
    await page.fill('#password', '');
    await page.click('#go');
    await statusIs(page, 'error', 'Hãy nhập tài khoản và mật khẩu.');
    assert.equal(await focused(page), 'password');
    assert.equal(await s.count('/checkuser.ashx'), 0);

    // A wrong password: the server's text, the password cleared and focused.
    await page.fill('#password', 'sai-mat-khau');
    await page.click('#go');
    await statusIs(page, 'error', refused);
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await focused(page), 'password');
    assert.equal(await page.$eval('#go', (b) => b.textContent), 'ĐĂNG NHẬP');

    await signIn(s, '  demo ');
    assert.equal(await text(page, '#cash'), '250.000');
    assert.equal(await text(page, '#vip'), '2');
    assert.equal(await text(page, '#p-server'), 'Korvina (máy chủ phát triển)');
    assert.deepEqual((await s.window()).slice(0, 2), [['kt_mode', 'main'], ['kt_game_show', false]]);
    assert.equal(JSON.parse(fs.readFileSync(path.join(s.dir, 'accounts.json'), 'utf8')).Users[0], 'demo');
    assert.deepEqual(page.viewportSize(), driver.mainSize);
  });

  it('registers with the CAPTCHA and recovers a password', async (t) => {
    const s = await open(t);
    const { page, host } = s;
    await host.send('/switch', { name: 'captcha.code', value: '4321' });
    await page.click('#toggle');
    await statusIs(page, '', 'Nhập mã trong ảnh để đăng ký.');
    assert.equal(await text(page, '#toggle'), 'Về đăng nhập');
    assert.equal(await focused(page), 'r-account');
    const picture = await page.$eval('#captcha', (e) => e.style.backgroundImage);
    assert.match(picture, /^url\("data:image\/png;base64,/);
    await shot(page, 'register');

    await page.fill('#r-account', 'nguoichoi1');
    await page.fill('#r-email', 'nguoichoi1@example.com');
    await page.fill('#r-pass', 'matkhau-moi');
    await page.fill('#r-conf', 'matkhau-moi');
    await page.fill('#code', '9999');
    await page.click('#reg');
    await waitFor(page, () => document.getElementById('msg').className === 'error');
    assert.equal(await focused(page), 'code');
    assert.equal(await page.$eval('#captcha', (e) => e.style.backgroundImage), picture);
    assert.equal(await s.count('/auth/validatecode.ashx'), 1);

    await page.fill('#code', '4321');
    await page.press('#code', 'Enter');
    await statusIs(page, 'ok', 'Đăng ký thành công. Nhập mật khẩu để vào game.');
    assert.equal(await page.inputValue('#account'), 'nguoichoi1');
    assert.equal(await focused(page), 'password');
    assert.equal(await page.$eval('#r-pass', (e) => e.value), '');

    // Recovery: a failure loads a fresh picture at once, and its error stays in sight while the
    // picture loads and after.
    await page.click('#forgot');
    await statusIs(page, '', 'Nhập tài khoản, email đã đăng ký và mã trong ảnh.');
    assert.equal(await focused(page), 'f-account');
    assert.equal(await s.count('/auth/validatecode.ashx'), 2);
    await page.fill('#f-account', 'nguoichoi1');
    await page.fill('#f-email', 'nguoichoi1@example.com');
    await page.fill('#code', '0000');
    await host.send('/switch', { name: 'delay:/auth/validatecode.ashx', value: '800' });
    await page.click('#send');
    const wrongCode = 'Mã bảo mật không đúng hoặc đã hết hạn.';
    await statusIs(page, 'error', wrongCode);
    await until(async () => (await s.count('/auth/validatecode.ashx')) === 3, 'a fresh CAPTCHA');
    await waitFor(page, () => !document.getElementById('send').disabled);
    await statusIs(page, 'error', wrongCode);
    assert.match(await page.$eval('#captcha', (e) => e.style.backgroundImage), /^url\("data:image\/png;base64,/);
    await host.send('/switch', { name: 'delay:/auth/validatecode.ashx', value: '' });
    await shot(page, 'recovery-failure');

    await page.fill('#f-account', 'nguoichoi1');
    await page.fill('#f-email', 'nguoichoi1@example.com');
    await page.fill('#code', '4321');
    await page.click('#send');
    await waitFor(page, () => document.getElementById('msg').className === 'ok' && document.body.classList.contains('mode-login'));
    assert.ok(['account', 'password'].includes(await focused(page)), 'the focus after a recovery');

    // Turned off by the configuration: the page stays on sign-in.
    await host.send('/switch', { name: 'config', value: '{"forgotEnabled":false}' });
    await page.reload();
    await statusIs(page, '', start);
    await page.waitForTimeout(300);  // the configuration request of the start
    await page.click('#forgot');
    await statusIs(page, 'error', 'Gửi yêu cầu quên mật khẩu đang tạm tắt.');
    assert.ok(await page.evaluate(() => document.body.classList.contains('mode-login')));
  });

  it('keeps the account history', async (t) => {
    const s = await open(t, { history: ['demo', 'khách <b>1</b>'] });
    const { page } = s;
    assert.ok(await shown(page, '#hist'));
    assert.ok(!(await shown(page, '#histlist')));
    await page.click('#hist');
    assert.deepEqual(await page.$$eval('#histlist .pick', (r) => r.map((e) => e.textContent)), ['demo', 'khách <b>1</b>']);
    assert.equal(await page.$eval('#histlist .drop', (e) => e.title), 'Xóa khỏi danh sách');
    await page.mouse.move(1, 1);
    await settle(page);
    await checkStyles(page, [
      ['#hist', 'box', [null, 106, null, null]], ['#hist', 'right', '31px'], ['#hist', 'font-size', '11px'],
      ['#hist', 'color', white], ['#hist', 'background-color', brown],
      ['#histlist', 'box', [509, 126, 240, null]], ['#histlist', 'max-height', '170px'], ['#histlist', 'overflow-y', 'auto'],
      ['#histlist', 'background-color', 'rgb(255, 248, 214)'], ['#histlist', 'border-top', '1px solid rgb(131, 64, 0)'],
      ['#histlist .pick', 'text-overflow', 'ellipsis'], ['#histlist .drop', 'color', 'rgb(158, 38, 20)'],
    ]);
    const histRight = await page.$eval('#hist', (e) => e.getBoundingClientRect().right);
    assert.equal(histRight, 749);
    await page.click('#histlist li:nth-child(2) .pick');
    assert.equal(await page.inputValue('#account'), 'khách <b>1</b>');
    assert.equal(await focused(page), 'password');
    assert.ok(!(await shown(page, '#histlist')));

    await page.click('#hist');
    await page.keyboard.press('Escape');
    assert.ok(!(await shown(page, '#histlist')));
    await page.click('#hist');
    await page.click('#histlist li:nth-child(2) .drop');
    await waitFor(page, () => document.querySelectorAll('#histlist li').length === 1);
    assert.equal(await page.inputValue('#account'), 'khách <b>1</b>');  // × selects nothing
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(s.dir, 'accounts.json'), 'utf8')), { Users: ['demo'] });
    await page.click('#histlist .drop');
    await waitFor(page, () => document.getElementById('hist').hidden && document.getElementById('histlist').hidden);
  });

  it('shows the web-shop frames, and a failure inside the frame until the next visit', async (t) => {
    const s = await open(t);
    const { page, host } = s;
    await host.send('/proxy/fail', { error: 'không mở được cổng <thử> & lỗi' });
    await signIn(s);
    const f = await frameHolds(page, 'f-home', 'mở cổng trang web nội bộ: không mở được cổng thử  lỗi');
    assert.equal(await f.evaluate(() => getComputedStyle(document.body).color), 'rgb(158, 38, 20)');
    assert.equal(await f.evaluate(() => getComputedStyle(document.body).fontSize), '14px');
    assert.equal(await f.evaluate(() => getComputedStyle(document.body).marginLeft), '24px');

    await host.send('/proxy/fail', {});
    await page.click('.mi[data-pane=pay]');
    await frameHolds(page, 'f-pay', 'Nạp thẻ');
    await page.click('.mi[data-pane=home]');
    await frameHolds(page, 'f-home', 'Tài khoản: demo');
    assert.match(await page.$eval('#f-home', (e) => e.src), /^http:\/\/127\.0\.0\.1:\d+\/__enter\?t=[0-9a-f]{48}&p=%2F$/);
    await shot(page, 'main');

    // A frame's documents get no answer from the shell: the bindings serve the page's own origin.
    const frame = await (await page.$('#f-home')).contentFrame();
    const before = (await s.window()).length;
    await frame.evaluate(() => { window.kt_close(); window.kt_menu(true); });
    await page.waitForTimeout(500);
    assert.equal((await s.window()).length, before);

    // A frame keeps its page while other panes are shown; sign-out empties them all.
    await page.click('.mi[data-pane=exchange]');
    await frameHolds(page, 'f-exchange', 'Đổi tiền');
    await page.click('.mi[data-pane=pay]');
    assert.equal(await s.count('/webshop/napthe.html'), 1);
    await page.click('#logout');
    await statusIs(page, '', start);
    assert.deepEqual(await page.$$eval('iframe', (fs) => fs.map((f) => f.getAttribute('src') || f.getAttribute('srcdoc'))),
      [null, null, null]);
  });

  it('plays, and the left event comes back with and without an error', async (t) => {
    const s = await open(t);
    const { page, host } = s;
    await signIn(s);
    await page.click('.mi[data-pane=play]');
    assert.deepEqual((await s.window()).at(-1), ['kt_game_show', true]);
    assert.equal(await text(page, '#p-text'), 'Sẵn sàng vào game. Bấm CHƠI GAME để mở cửa sổ chơi.');
    await page.click('#play');
    await textIs(page, '#p-text', 'Game đang chạy.');
    assert.ok(await page.$eval('#play', (b) => b.disabled));
    const movies = (await host.record()).movies;
    assert.equal(movies.length, 1);
    assert.match(movies[0], /Loading\.swf/);

    await host.send('/game/end', {});
    await textIs(page, '#p-text', 'Đã rời game. Bấm CHƠI GAME để vào lại.');
    assert.ok(!(await page.$eval('#play', (b) => b.disabled)));
    assert.ok(!(await shown(page, '#p-err')));

    await page.click('#play');
    await textIs(page, '#p-text', 'Game đang chạy.');
    await host.send('/game/end', { error: 'không thấy cửa sổ của game' });
    await textIs(page, '#p-err', 'không thấy cửa sổ của game');
    assert.ok(!(await page.$eval('#play', (b) => b.disabled)));
    assert.equal(await text(page, '#p-text'), 'Chưa vào được game.');

    await host.send('/game/fail', { error: 'không chạy được Flash Player' });
    await page.click('#play');
    await textIs(page, '#p-text', 'Chưa vào được game.');
    assert.equal(await text(page, '#p-err'), 'không chạy được Flash Player');
    assert.ok(!(await page.$eval('#play', (b) => b.disabled)));

    // The collapsed menu, and clearing the cache refused while playing is the backend's; here it works.
    await page.click('#m-toggle');
    assert.deepEqual((await s.window()).at(-1), ['kt_menu', true]);
    await page.click('#m-toggle');
    assert.deepEqual((await s.window()).at(-1), ['kt_menu', false]);
  });

  it('shows a downloaded update quietly, on both screens, and asks the backend to restart', async (t) => {
    const s = await open(t);
    const { page } = s;
    const notice = 'Đã có phiên bản 2.0.0. Khởi động lại để cập nhật.';
    assert.ok(!(await shown(page, '#update')));
    await page.evaluate((text) => window.onGo({ type: 'update', version: '2.0.0', text }), notice);
    await textIs(page, '#update-text', notice);
    assert.ok(await shown(page, '#update'));
    assert.equal(await text(page, '#update-go'), 'Khởi động lại');
    await shot(page, 'update-notice-login');
    await signIn(s);
    assert.ok(await shown(page, '#update'));
    await shot(page, 'update-notice-main');
    // The page host's backend has no window to restart: its refusal comes back as a toast.
    await page.click('#update-go');
    await textIs(page, '#toast', 'cửa sổ launcher chưa sẵn sàng');
    assert.ok(!(await page.$eval('#update-go', (b) => b.disabled)));
    // Malformed events change nothing.
    await page.evaluate(() => { window.onGo({ type: 'update' }); window.onGo({ type: 'update', text: 5 }); });
    assert.equal(await text(page, '#update-text'), notice);
  });

  it("shows the launcher's own word on the status line, as text", async (t) => {
    const s = await open(t);
    const { page } = s;
    const word = 'Trang launcher bị lỗi và đã được tải lại.';
    await page.evaluate((text) => window.onGo({ type: 'status', text }), word);
    await textIs(page, '#msg-text', word);
    await page.evaluate(() => window.onGo({ type: 'status', text: '<b>x</b>' }));
    await textIs(page, '#msg-text', '<b>x</b>');
    await page.evaluate(() => window.onGo({ type: 'status', text: 7 }));
    assert.equal(await text(page, '#msg-text'), '<b>x</b>');
  });

  it('sends, lists and answers support tickets, with markup shown as text', async (t) => {
    const s = await open(t);
    const { page } = s;
    await signIn(s);
    await page.click('.mi[data-pane=support]');
    await page.fill('#s-title', '</script><img src=x onerror=alert(1)> tiêu đề\u2028');
    await page.fill('#s-content', 'Nội dung <b>đậm</b>');
    await page.click('#s-send');
    await textIs(page, '#s-msg', 'Đã gửi yêu cầu. Xem trả lời ở tab Theo dõi yêu cầu.');
    assert.equal(await page.inputValue('#s-title'), '');

    await page.click('.tab[data-tab=list]');
    await waitFor(page, () => document.querySelector('#s-tickets .ticket'));
    const header = await text(page, '#s-tickets .ticket .th span');
    assert.match(header, /^#\d+ · <\/script><img src=x onerror=alert\(1\)> tiêu đề\u2028$/);
    assert.equal(await page.$$eval('#s-tickets img, #s-tickets b', (e) => e.length), 0);
    assert.equal(await text(page, '#s-tickets .tag'), 'Đã trả lời');
    assert.equal(await page.$eval('#s-tickets .tag', (e) => e.className), 'tag done');
    assert.equal(await text(page, '#s-tickets .tc'), 'Nội dung <b>đậm</b>');
    assert.match(await text(page, '#s-tickets .reply.admin .rh'), /^Hỗ trợ · \d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.equal(await page.$eval('#s-tickets textarea', (e) => [e.placeholder, e.maxLength].join()), 'Trả lời tiếp,4000');

    await page.fill('#s-tickets textarea', 'Cảm ơn');
    await page.click('#s-tickets .ticket .btn');
    await waitFor(page, () => [...document.querySelectorAll('#s-tickets .reply .rh')].some((e) => e.textContent.startsWith('Bạn · ')));

    // The server list.
    await page.click('.mi[data-pane=servers]');
    await waitFor(page, () => document.querySelectorAll('#sv-list tr').length > 0);
    const rows = await page.$$eval('#sv-list tr', (rs) => rs.map((r) => [...r.cells].map((c) => c.textContent).concat(r.querySelector('button').disabled)));
    assert.ok(rows.length > 0);
    for (const r of rows) {
      assert.equal(r[3], 'Đang dùng');
      assert.equal(r[4], true);
      assert.match(r[1], /^(Bình thường|Đang bảo trì)$/);
      assert.match(r[2], /^\d+$/);
    }
  });

  it('changes the password, and the new one signs in after sign-out', async (t) => {
    const s = await open(t);
    const { page } = s;
    await signIn(s);
    await page.click('#chpass');
    assert.equal(await focused(page), 'o-pass');
    await page.fill('#o-pass', demo.password);
    await page.fill('#n-pass', 'matkhau456');
    await page.fill('#n-conf', 'matkhau457');
    await page.click('#pw-go');
    await textIs(page, '#pw-msg', 'Hai mật khẩu mới chưa khớp.');
    await page.fill('#n-conf', 'matkhau456');
    await page.click('#pw-go');
    await textIs(page, '#pw-msg', 'Đã đổi mật khẩu. Lần đăng nhập sau dùng mật khẩu mới.');
    assert.equal(await page.inputValue('#n-pass'), '');
    await page.keyboard.press('Escape');
    assert.ok(!(await shown(page, '#dlg-pass')));

    // The account dialog.
    await page.click('#acct');
    assert.deepEqual(await page.$$eval('#acct-list > *', (e) => e.map((x) => x.textContent)), [
      'Tài khoản', 'demo', 'Cash', '250.000', 'Cấp VIP', '2', 'Email', await text(page, '#acct-list dd:nth-of-type(4)'),
      'Số điện thoại', '09******68', 'Nhân vật', 'KiemKhach']);
    assert.match(await text(page, '#acct-list dd:nth-of-type(4)'), /\*/);
    await page.click('#ac-close');
    assert.ok(!(await shown(page, '#dlg-acct')));

    // Links open in the browser; one without an address shows its text as a toast.
    await page.click('.mi[data-link=group]');
    await until(async () => (await s.host.record()).urls.length > 0, 'the link opened');
    assert.deepEqual((await s.host.record()).urls, ['https://www.example.com/korvina/group']);

    await page.click('#logout');
    await statusIs(page, '', start);
    assert.equal(await page.inputValue('#account'), 'demo');
    assert.equal(await focused(page), 'password');
    assert.deepEqual((await s.window()).at(-1), ['kt_mode', 'login']);
    assert.deepEqual(page.viewportSize(), driver.loginSize);
    await page.fill('#password', demo.password);
    await page.click('#go');
    await statusIs(page, 'error', refused);
    await signIn(s, 'demo', 'matkhau456');

    // Clearing the cache from the login screen.
    await page.click('#logout');
    await statusIs(page, '', start);
    await page.click('#clear-login');
    await waitFor(page, () => document.getElementById('msg').className === 'ok' && document.getElementById('msg').textContent !== '');
  });

  it('matches results to calls by number, whatever their order, and ignores unknown ones', async (t) => {
    const s = await open(t);
    const { page, host } = s;
    await signIn(s);
    await page.evaluate(() => {
      const onGo = window.onGo;
      window.__seen = [];
      window.onGo = (ev) => { window.__seen.push(ev.id); onGo(ev); };
    });
    await host.send('/switch', { name: 'delay:/request/serverlist.ashx', value: '1500' });
    await page.click('.mi[data-pane=servers]');
    await page.click('.mi[data-pane=support]');
    await page.click('.tab[data-tab=list]');
    await waitFor(page, () => document.querySelectorAll('#sv-list tr').length > 0);
    // The server list was asked for first and answered last.
    const seen = await page.evaluate(() => window.__seen);
    const [first, last] = seen.slice(-2);
    assert.ok(first > last, `results in their finishing order: ${seen}`);
    assert.ok(await page.evaluate(() => document.querySelector('#s-tickets p, #s-tickets .ticket') !== null));

    // An unknown number changes nothing; a malformed call runs no command.
    await page.evaluate(() => window.onGo({ type: 'result', id: 987654, data: { user: 'x' } }));
    const rejected = await page.evaluate(() => window.kt_call('1', 'logout', '{}').then(() => 'resolved', (e) => String(e)));
    assert.equal(rejected, 'kt_call: tham số thứ 1 phải là một số nguyên');
    await page.waitForTimeout(200);
    assert.ok(await page.evaluate(() => document.body.classList.contains('screen-main')));
    assert.equal(await text(page, '#uname'), 'demo');
  });

  it('applies the server configuration, and the window controls reach the shell', async (t) => {
    const s = await open(t);
    const { page, host } = s;
    await page.click('#min');
    await page.click('#close');
    await page.mouse.click(540, 50);   // the header, over the logo
    await page.mouse.click(150, 120);  // the picture column
    await page.click('#account');      // an input: no drag
    await page.mouse.click(320, 250);  // the panel is no drag zone
    assert.deepEqual(await s.window(), [['kt_minimize'], ['kt_close'], ['kt_drag'], ['kt_drag']]);
    const menuShown = await page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.getElementById('lhead').dispatchEvent(e);
      return !e.defaultPrevented;
    });
    assert.equal(menuShown, false);

    await host.send('/switch', {
      name: 'config',
      value: JSON.stringify({ supportEnabled: false, notice: '', maintenance: true, maintenanceText: 'Bảo trì tới 9 giờ',
        serverName: null, passwordEnabled: false }),
    });
    await signIn(s);
    assert.ok(await page.$eval('#mi-support', (b) => b.disabled));
    assert.ok(!(await shown(page, '#notice')));
    await checkStyles(page, [['#f-home', 'box', [200, 40, 1000, 600]], ['#mi-support', 'opacity', '0.5']]);
    assert.equal(await text(page, '#p-server'), 'Korvina');
    await page.click('#chpass');
    await textIs(page, '#toast', 'Đổi mật khẩu đang tạm tắt.');
    assert.ok(!(await shown(page, '#dlg-pass')));
    await page.click('.mi[data-pane=play]');
    assert.equal(await text(page, '#p-maint'), 'Bảo trì tới 9 giờ');
    await page.click('#play');
    await textIs(page, '#p-err', 'Bảo trì tới 9 giờ');
    assert.deepEqual((await host.record()).movies, []);

    const before = (await s.window()).length;
    await page.mouse.click(600, 20);  // the title bar
    await page.click('#m-min');
    await page.click('#m-close');
    assert.deepEqual((await s.window()).slice(before), [['kt_drag'], ['kt_minimize'], ['kt_close']]);

    // Only an explicit false turns a feature off.
    await host.send('/switch', { name: 'config', value: '{"supportEnabled":null,"maintenance":"true"}' });
    await page.click('#logout');
    await statusIs(page, '', start);
    await signIn(s);
    assert.ok(!(await page.$eval('#mi-support', (b) => b.disabled)));
    assert.ok(!(await shown(page, '#p-maint')));
  });

  it('holds the design values', async (t) => {
    const s = await open(t, { user: 'demo' });
    const { page, host } = s;
    await page.waitForTimeout(300);
    await shot(page, 'login');
    const marks = { '': await page.$eval('#msg', (m) => getComputedStyle(m).backgroundImage) };
    await checkStyles(page, [
      ['body', 'font-size', '12px'], ['body', 'line-height', '15px'], ['body', 'color', ink],
      ['body', 'font-family', '"Microsoft Sans Serif", "Segoe UI", Tahoma, sans-serif'],
      ['body', 'background-color', 'rgb(32, 47, 66)'], ['body', 'overflow', 'hidden'], ['body', 'user-select', 'none'],
      ['body', 'cursor', 'default'], ['#go', 'cursor', 'default'], ['#toggle', 'cursor', 'default'], ['#min', 'cursor', 'default'],
      ['#art', 'box', [0, 0, 302, 329]], ['#art', 'background-color', 'rgb(0, 100, 182)'],
      ['#art', 'background-size', '302px 329px'], ['#art', 'background-position', '0% 0%'],
      ['#ver', 'font-size', '11px'], ['#ver', 'color', 'rgb(70, 118, 126)'], ['#ver', 'background-color', 'rgb(236, 191, 88)'],
      ['#ver', 'max-width', '292px'], ['#ver', 'text-overflow', 'ellipsis'], ['#ver', 'white-space', 'nowrap'],
      ['#ver', 'left', '5px'], ['#ver', 'bottom', '5px'],
      ['#lhead', 'box', [302, 0, 478, 100]], ['#lhead', 'background-color', gold],
      ['#logo', 'top', '28px'], ['#logo', 'text-align', 'center'], ['#logo', 'font-size', '40px'], ['#logo', 'font-weight', '900'],
      ['#logo', 'font-family', 'Impact, "Arial Black", sans-serif'], ['#logo', 'color', 'rgb(255, 228, 92)'],
      ['#logo', '-webkit-text-stroke-width', '6px'], ['#logo', '-webkit-text-stroke-color', 'rgb(122, 58, 0)'],
      ['#logo', 'paint-order', 'stroke'], ['#logo', 'text-shadow', 'rgb(122, 58, 0) 2px 3px 0px'],
      ['#lpanel', 'box', [302, 100, 478, 229]], ['#lpanel', 'background-color', gold],
      ['#account', 'box', [347, 126, 398, 27]], ['#password', 'box', [347, 165, 398, 27]],
      ['#account', 'font-size', '16px'], ['#account', 'background-color', 'rgb(254, 237, 162)'], ['#account', 'color', ink],
      ['#account', 'border-bottom', '2px solid rgb(131, 64, 0)'],
      ['#msg', 'box', [347, 206, 398, 36]], ['#msg', 'color', white], ['#msg', 'font-size', '13px'],
      ['#msg', 'background-color', brown], ['#msg', 'background-position', '8px 10px'], ['#msg', 'background-size', '16px 16px'],
      ['#go', 'box', [347, 246, 398, 45]], ['#go', 'background-color', lime], ['#go', 'border-color', 'rgb(0, 64, 0)'],
      ['#go', 'font-weight', '700'], ['#go', 'font-size', '19px'], ['#go', 'color', ink],
      ['#go', 'font-family', '"Microsoft Tai Le", "Microsoft Sans Serif", "Segoe UI", Tahoma, sans-serif'],
      ['#toggle', 'box', [347, 304, null, null]], ['#toggle', 'font-size', '12px'], ['#toggle', 'color', white],
      ['#toggle', 'background-color', brown], ['#forgot', 'right', '35px'], ['#forgot', 'top', '204px'],
      ['#clear-login', 'right', '30px'], ['#clear-login', 'top', '44px'],
      ['#min', 'box', [702, 9, 20, 20]], ['#close', 'box', [730, 9, 20, 20]],
      ['#min i', 'box', [704, 11, 16, 16]], ['#min i', 'background-color', gold], ['#min i', 'border-color', brown],
    ]);
    assert.equal(await page.$eval('#min', (e) => e.title), 'Thu nhỏ');
    assert.equal(await page.$eval('#close', (e) => e.title), 'Đóng launcher');

    // States: focus, hover and pressed, disabled.
    await checkStyles(page, [['#password', 'background-color', 'rgb(255, 248, 214)'], ['#password', 'border-bottom-color', 'rgb(255, 128, 0)']]);
    await page.hover('#go');
    await settle(page);
    await checkStyles(page, [['#go', 'background-color', 'rgb(0, 64, 0)'], ['#go', 'color', lime]]);
    await page.mouse.down();
    await settle(page);
    await checkStyles(page, [['#go', 'background-color', 'rgb(0, 100, 0)'], ['#go', 'color', white]]);
    await page.mouse.up();
    await page.hover('#close');
    await checkStyles(page, [['#close i', 'background-color', 'rgb(224, 48, 63)'], ['#close i', 'border-color', 'rgb(160, 15, 31)']]);
    await page.hover('#toggle');
    await settle(page);
    await checkStyles(page, [['#toggle', 'background-color', 'rgb(176, 88, 0)']]);

    // Keyboard focus is visible.
    await page.focus('#password');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'go');
    await checkStyles(page, [['#go', 'outline-style', 'solid'], ['#go', 'outline-color', 'rgb(255, 128, 0)'], ['#go', 'outline-width', '2px']]);

    // Labels for every input.
    const unlabelled = await page.$$eval('input, textarea', (es) => es.filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label')).map((e) => e.id));
    assert.deepEqual(unlabelled, []);
    assert.deepEqual(await page.$$eval('#form input', (es) => es.map((e) => [e.id, e.maxLength, e.placeholder].join())), [
      'account,1024,Tài khoản', 'password,1024,Mật khẩu', 'r-account,1024,Tài khoản', 'r-email,254,Email',
      'r-pass,1024,Mật khẩu', 'r-conf,1024,Nhập lại mật khẩu', 'f-account,200,Tài khoản cần lấy lại mật khẩu',
      'f-email,254,Email đã đăng ký', 'code,16,Mã']);

    // The status line shrinks a long text down to 10 px so that it fits. The text comes as the
    // shell would deliver it, as the result of the pending sign-in (call 2, after "config"); the
    // real result, arriving later for a number no longer pending, is ignored.
    // Long enough for three lines at 13 px, short enough for two at 10 px, whichever sans-serif
    // face stands in for the named ones.
    const long = 'Tài khoản tạm khóa vì đăng nhập sai quá nhiều lần, hãy thử lại sau ít phút hoặc liên hệ hỗ trợ qua kênh chat trực tiếp của trò chơi.';
    await host.send('/switch', { name: 'delay:/checkuser.ashx', value: '1000' });
    await page.fill('#password', 'x');
    await page.click('#go');
    await statusIs(page, 'busy', 'Đang xác thực…');
    marks.busy = await page.$eval('#msg', (m) => getComputedStyle(m).backgroundImage);
    await shot(page, 'busy');
    await page.evaluate((long) => window.onGo({ type: 'result', id: 2, error: long }), long);
    await statusIs(page, 'error', long);
    const fit = await page.$eval('#msg', (m) => [parseFloat(m.style.fontSize), parseFloat(m.style.lineHeight), m.scrollHeight <= m.clientHeight + 1]);
    assert.ok(fit[0] < 13 && fit[0] >= 10, `font ${fit}`);
    assert.equal(fit[1], fit[0] + 2);
    assert.equal(fit[2], true, `font ${fit}`);
    await checkStyles(page, [['#msg', 'background-color', 'rgb(158, 38, 20)']]);
    await until(async () => (await s.count('/checkuser.ashx')) === 1, 'the sign-in reached the server');
    await page.waitForTimeout(1300);
    await statusIs(page, 'error', long);
    marks.error = await page.$eval('#msg', (m) => getComputedStyle(m).backgroundImage);

    // Too long for two lines even at 10 px: whole lines in the box, none cut, the first among them,
    // and the whole text as the tooltip.
    const longer = 'Máy chủ đang quá tải vì quá nhiều người chơi cùng đăng nhập một lúc, hãy thử lại sau ít phút. '.repeat(2) +
      'Mã lỗi: ' + 'X'.repeat(55);
    await page.fill('#password', 'x');
    await page.click('#go');
    await statusIs(page, 'busy', 'Đang xác thực…');
    await page.evaluate((t) => window.onGo({ type: 'result', id: 3, error: t }), longer);
    await statusIs(page, 'error', longer);
    const lines = await page.$eval('#msg', (m) => {
      const walk = document.createTreeWalker(m, NodeFilter.SHOW_TEXT);
      const node = walk.nextNode();
      const clip = node.parentElement.getBoundingClientRect(), box = m.getBoundingClientRect();
      const lh = parseFloat(getComputedStyle(node.parentElement).lineHeight);
      const range = document.createRange();
      range.selectNodeContents(node);
      // Each line's box: its line height round the middle of its glyphs.
      const rows = [];
      for (const r of range.getClientRects()) {
        const mid = (r.top + r.bottom) / 2;
        if (!rows.some((x) => Math.abs(x[0] + lh / 2 - mid) < 1)) rows.push([mid - lh / 2, mid + lh / 2]);
      }
      rows.sort((a, b) => a[0] - b[0]);
      return { rows, clip: [clip.top, clip.bottom], box: [box.top, box.bottom] };
    });
    const inside = ([t, b]) => t >= lines.clip[0] - 0.5 && b <= lines.clip[1] + 0.5;
    const cut = lines.rows.filter(([t, b]) => (t < lines.clip[0] - 0.5 && b > lines.clip[0] + 0.5) || (t < lines.clip[1] - 0.5 && b > lines.clip[1] + 0.5));
    assert.deepEqual(cut, [], `lines cut: ${JSON.stringify(lines)}`);
    assert.ok(inside(lines.rows[0]), `the first line in sight: ${JSON.stringify(lines)}`);
    assert.ok(lines.clip[0] >= lines.box[0] - 0.5 && lines.clip[1] <= lines.box[1] + 0.5, JSON.stringify(lines));
    const seen = lines.rows.filter(inside).length;
    assert.ok(seen >= 1 && seen <= 2, `lines in sight: ${JSON.stringify(lines)}`);
    await shot(page, 'long-status');
    await until(async () => (await s.count('/checkuser.ashx')) === 2, 'the second sign-in reached the server');
    await page.waitForTimeout(1300);
    await host.send('/switch', { name: 'delay:/checkuser.ashx', value: '' });
    await page.click('#clear-login');
    await waitFor(page, () => document.getElementById('msg').className === 'ok');
    marks.ok = await page.$eval('#msg', (m) => getComputedStyle(m).backgroundImage);
    // A mark of its own for each kind of message.
    assert.equal(new Set([marks.busy, marks.error, marks.ok]).size, 3, JSON.stringify(marks));
    assert.ok(marks.busy !== 'none' && marks.error !== 'none' && marks.ok !== 'none');

    // Registration and recovery positions.
    await page.click('#toggle');
    await statusIs(page, '', 'Nhập mã trong ảnh để đăng ký.');
    await checkStyles(page, [
      ['#r-account', 'box', [347, 110, 195, 27]], ['#r-email', 'box', [550, 110, 195, 27]],
      ['#r-pass', 'box', [347, 142, 195, 27]], ['#r-conf', 'box', [550, 142, 195, 27]],
      ['#captcha', 'box', [347, 174, 96, 27]], ['#captcha', 'border-top', '1px solid rgb(131, 64, 0)'],
      ['#captcha', 'background-color', white], ['#code', 'box', [451, 174, 96, 27]], ['#refresh', 'box', [555, 174, 96, 27]],
    ]);
    await page.click('#toggle');
    await page.click('#forgot');
    await statusIs(page, '', 'Nhập tài khoản, email đã đăng ký và mã trong ảnh.');
    await checkStyles(page, [
      ['#f-account', 'box', [347, 114, 398, 27]], ['#f-email', 'box', [347, 146, 398, 27]],
      ['#captcha', 'box', [347, 178, 96, 27]], ['#code', 'box', [451, 178, 96, 27]], ['#refresh', 'box', [555, 178, 96, 27]],
    ]);
    await page.click('#toggle');

    // The main screen.
    await signIn(s);
    await frameHolds(page, 'f-home', 'Tài khoản: demo');
    await checkStyles(page, [
      ['body', 'background-color', 'rgb(235, 237, 240)'],
      ['#mtitle', 'box', [0, 0, 1200, 40]], ['#mtitle', 'background-color', brownDark],
      ['#mtitle h1', 'font-size', '16px'], ['#mtitle h1', 'font-weight', '700'], ['#mtitle h1', 'color', white], ['#mtitle h1', 'left', '14px'],
      ['#m-toggle', 'box', [164, 6, 28, 28]], ['#m-toggle', 'font-size', '22px'], ['#m-toggle', 'color', gold],
      ['#m-min', 'top', '10px'], ['#m-min i', 'background-color', brownDark], ['#m-min i', 'border-color', gold], ['#m-min i', 'color', gold],
      ['#menu', 'box', [0, 40, 200, 600]], ['#menu', 'background-color', brownDark], ['#menu', 'color', white],
      ['.mi', 'font-size', '14px'], ['.mi', 'padding', '12px 18px'], ['.mi', 'border-left-width', '4px'],
      ['.mi.current', 'background-color', 'rgb(61, 34, 22)'], ['.mi.current', 'border-left-color', gold], ['.mi.current', 'font-weight', '700'],
      ['#cash', 'color', gold], ['#cash', 'font-weight', '700'], ['#vip', 'color', lime], ['#vip', 'font-weight', '700'],
      ['#chpass', 'color', gold], ['#chpass', 'text-decoration-line', 'underline'],
      ['#logout', 'box', [0, null, 200, null]],
      ['#content', 'box', [200, 40, 1000, 600]], ['#content', 'background-color', 'rgb(235, 237, 240)'], ['#content', 'color', 'rgb(44, 44, 44)'],
      ['#notice', 'box', [200, 40, 1000, 34]], ['#notice', 'background-color', gold], ['#notice', 'font-size', '13px'], ['#notice', 'color', ink],
      ['#f-home', 'box', [200, 74, 1000, 566]], ['#f-home', 'background-color', white],
    ]);
    const logoutBottom = await page.$eval('#logout', (e) => e.getBoundingClientRect().bottom);
    assert.equal(logoutBottom, 640);
    await page.hover('.mi[data-pane=pay]');
    await settle(page);
    await checkStyles(page, [['.mi[data-pane=pay]', 'background-color', brown]]);

    await page.click('.mi[data-pane=play]');
    await checkStyles(page, [
      ['#pane-play .card', 'margin', '20px'], ['#pane-play .card', 'background-color', white], ['#pane-play .card', 'max-width', '900px'],
      ['#pane-play .card', 'border', '1px solid rgb(212, 212, 216)'], ['#p-server', 'font-size', '18px'], ['#p-server', 'color', brownDark],
      ['#play', 'box', [null, null, 360, 54]], ['#play', 'font-size', '21.3333px'], ['#play', 'font-weight', '700'], ['#play', 'background-color', lime],
    ]);
    await page.click('.mi[data-pane=support]');
    await checkStyles(page, [
      ['.tab[data-tab=new]', 'background-color', brownDark], ['.tab[data-tab=new]', 'color', white], ['.tab[data-tab=new]', 'font-weight', '700'],
      ['.tab[data-tab=list]', 'background-color', 'rgb(217, 219, 224)'], ['.tab[data-tab=list]', 'color', brownDark],
    ]);

    // The toast, and a dialog over the dimmed screen.
    await host.send('/switch', { name: 'config', value: '{"fanpageUrl":"ftp://example.com/x"}' });
    await page.click('.mi[data-link=fanpage]');
    await textIs(page, '#toast', 'Chưa có liên kết cho mục này. Quản trị viên chưa cấu hình.');
    await checkStyles(page, [
      ['#toast', 'bottom', '24px'], ['#toast', 'max-width', '640px'], ['#toast', 'color', white], ['#toast', 'font-size', '13px'],
      ['#toast', 'background-color', brownDark], ['#toast', 'border-color', gold],
    ]);
    const toastBox = await page.$eval('#toast', (e) => { const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.bottom]; });
    assert.deepEqual(toastBox, [600, 616]);
    await page.click('#acct');
    await checkStyles(page, [
      ['#dlg-acct', 'background-color', 'rgba(32, 47, 66, 0.6)'], ['#dlg-acct', 'box', [0, 0, 1200, 640]],
      ['#dlg-acct .dlg', 'box', [null, null, 440, null]], ['#dlg-acct .dlg', 'background-color', gold],
      ['#dlg-acct .dlg', 'border', '2px solid rgb(81, 33, 1)'],
    ]);
    await page.keyboard.press('Escape');

    // The collapsed menu.
    await page.click('#m-toggle');
    await waitFor(page, () => window.innerWidth === 1040);
    await checkStyles(page, [['#menu', 'box', [0, 40, 40, 600]], ['#m-toggle', 'box', [6, 6, 28, 28]], ['#content', 'box', [40, 40, 1000, 600]]]);
    assert.equal(await page.$$eval('#menu > *', (es) => es.filter((e) => e.offsetWidth > 0).length), 0);
    // The title clear of the toggle.
    const [toggleRight, titleLeft] = await page.evaluate(() => [document.getElementById('m-toggle').getBoundingClientRect().right,
      (() => { const r = document.createRange(); r.selectNodeContents(document.querySelector('#mtitle h1')); return r.getBoundingClientRect().left; })()]);
    assert.ok(titleLeft >= toggleRight, `title at ${titleLeft}, toggle to ${toggleRight}`);
    await shot(page, 'collapsed-menu');
  });
  it('keeps the login screen busy while a request runs, and ready again after its failure', async (t) => {
    const s = await open(t);
    const { page, host } = s;
    const controls = ['account', 'password', 'r-account', 'r-email', 'r-pass', 'r-conf', 'f-account', 'f-email', 'code',
      'go', 'reg', 'send', 'toggle', 'forgot', 'refresh', 'hist'];
    const enabled = () => page.evaluate((ids) => ids.filter((id) => !document.getElementById(id).disabled), controls);
    const fill = async (fields) => { for (const [sel, v] of Object.entries(fields)) await page.fill(sel, v); };
    const cases = [
      { name: 'sign-in', mode: 'login', path: '/checkuser.ashx', busy: 'Đang xác thực…',
        act: async () => { await fill({ '#account': 'demo', '#password': 'sai' }); await page.press('#password', 'Enter'); } },
      { name: 'CAPTCHA', mode: 'register', path: '/auth/validatecode.ashx', busy: 'Đang tải mã CAPTCHA…', fails: '500',
        act: () => page.click('#refresh') },
      { name: 'registration', mode: 'register', path: '/auth/register.ashx', busy: 'Đang tạo tài khoản…',
        act: async () => {
          await fill({ '#r-account': 'khach9', '#r-email': 'khach9@example.com', '#r-pass': 'matkhau9', '#r-conf': 'matkhau9', '#code': '1' });
          await page.click('#reg');
        } },
      { name: 'recovery', mode: 'forgot', path: '/api/launcher/forgot', busy: 'Đang gửi yêu cầu…',
        act: async () => { await fill({ '#f-account': 'demo', '#f-email': 'x@example.com', '#code': '1' }); await page.click('#send'); } },
    ];
    for (const c of cases) {
      const mode = () => page.evaluate(() => ['login', 'register', 'forgot'].find((m) => document.body.classList.contains('mode-' + m)));
      if (await mode() !== c.mode) {
        if (await mode() !== 'login') await page.click('#toggle');
        if (c.mode === 'register') await page.click('#toggle');
        if (c.mode === 'forgot') await page.click('#forgot');
        if (c.mode !== 'login') await waitFor(page, () => !document.getElementById('code').disabled);
      }
      const before = await s.count(c.path);
      await host.send('/switch', { name: 'delay:' + c.path, value: '1000' });
      if (c.fails) await host.send('/switch', { name: 'status:' + c.path, value: c.fails });
      await c.act();
      await statusIs(page, 'busy', c.busy);
      assert.deepEqual(await enabled(), [], c.name);
      assert.equal(await text(page, '#go'), c.mode === 'login' ? 'ĐANG XỬ LÝ…' : 'ĐĂNG NHẬP', c.name);
      assert.ok(await page.evaluate(() => document.activeElement !== document.body), `${c.name}: the focus stays in sight`);
      // Enter, a submission and the mode links do nothing meanwhile.
      await page.evaluate(() => {
        document.getElementById('password').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        document.getElementById('code').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        document.getElementById('form').requestSubmit();
        for (const id of ['toggle', 'forgot', 'refresh']) document.getElementById(id).click();
      });
      await waitFor(page, () => document.getElementById('msg').className === 'error');
      await waitFor(page, () => !document.getElementById('go').disabled && !document.getElementById('code').disabled);
      assert.deepEqual(await enabled(), controls, c.name);
      assert.ok(await page.evaluate((m) => document.body.classList.contains('mode-' + m), c.mode), c.name);
      assert.equal(await s.count(c.path), before + 1, `${c.name}: one request`);
      await host.send('/switch', { name: 'delay:' + c.path, value: '' });
      if (c.fails) await host.send('/switch', { name: 'status:' + c.path, value: '' });
    }
  });

  it('leaves nothing of the last account after sign-out during play', async (t) => {
    const s = await open(t);
    const { page, host } = s;
    await host.send('/account', { user: 'khach2', password: 'matkhau-2', email: 'khach2@example.com' });
    await host.send('/switch', { name: 'config', value: '{"fanpageUrl":"ftp://example.com/x"}' });
    await signIn(s);
    assert.equal(await text(page, '#cash'), '250.000');
    await page.click('.mi[data-pane=play]');
    await page.click('#play');
    await textIs(page, '#p-text', 'Game đang chạy.');
    await page.click('.mi[data-link=fanpage]');
    await textIs(page, '#toast', 'Chưa có liên kết cho mục này. Quản trị viên chưa cấu hình.');

    await page.click('#logout');
    await statusIs(page, '', start);
    assert.ok(!(await shown(page, '#toast')), 'no toast over the login screen');
    // The game was stopped, and its end came back as the real window sends it.
    await until(async () => (await host.record()).stops === 1, 'the game stopped');
    await waitFor(page, () => !document.getElementById('play').disabled);

    await host.send('/switch', { name: 'status:/api/webshop/account', value: '500' });
    await signIn(s, 'khach2', 'matkhau-2');
    assert.deepEqual([await text(page, '#cash'), await text(page, '#vip')], ['0', '0']);
    assert.ok(!(await shown(page, '#toast')));
    assert.ok(!(await shown(page, '#dlg-acct')) && !(await shown(page, '#dlg-pass')));
    await page.click('#acct');
    assert.deepEqual(await page.$$eval('#acct-list dd', (e) => e.map((x) => x.textContent)),
      ['khach2', '0', '0', 'chưa có', 'chưa có', 'chưa có']);
    await page.keyboard.press('Escape');
    await page.click('.mi[data-pane=play]');
    assert.equal(await text(page, '#p-text'), 'Sẵn sàng vào game. Bấm CHƠI GAME để mở cửa sổ chơi.');
    assert.ok(!(await page.$eval('#play', (b) => b.disabled)));
  });

  it('shows long and marked-up server texts as text, inside their cards and readable whole', async (t) => {
    const s = await open(t);
    const { page, host } = s;
    const notice = 'Thông báo <i>bảo trì</i>: ' + 'A'.repeat(300);
    const maint = '<b>Bảo trì</b> ' + 'M'.repeat(400);
    const serverName = '<b>Korvina</b>' + 'N'.repeat(150);
    const title = '<i>Tiêu đề</i>' + 'T'.repeat(180);
    await host.send('/switch', { name: 'config', value: JSON.stringify({ notice, maintenance: true, maintenanceText: maint }) });
    await host.send('/switch', { name: 'serverlist', value: '<?xml version="1.0" encoding="utf-8"?>\n<ServerList>\n' +
      `  <Item ID="1" Name="${serverName.replace(/</g, '&lt;').replace(/>/g, '&gt;')}" State="1" Online="12"/>\n</ServerList>\n` });
    await signIn(s);

    // Readable whole: all of it in sight, or the rest in its tooltip.
    const readable = (sel, want) => page.$eval(sel, (e, want) => {
      const whole = e.scrollHeight <= e.clientHeight + 1 && e.scrollWidth <= e.clientWidth + 1;
      return { text: e.textContent === want, marks: e.querySelectorAll('*').length === 0 && !e.querySelector('b, i'),
        reach: whole || e.title === want || (e.closest('[title]') && e.closest('[title]').title === want) };
    }, want);
    // Inside: the element's box within the box of the card (or pane) that holds it.
    const inside = (sel, holder) => page.$eval(sel, (e, holder) => {
      const r = e.getBoundingClientRect(), c = e.closest(holder).getBoundingClientRect();
      return r.left >= c.left - 0.5 && r.right <= c.right + 0.5 && r.width > 0;
    }, holder);

    const n = await readable('#notice', notice);
    assert.deepEqual([n.text, n.reach], [true, true], 'notice');
    assert.ok(await inside('#notice', '#pane-home'));
    await checkStyles(page, [['#notice', 'box', [200, 40, 1000, 34]], ['#f-home', 'box', [200, 74, 1000, 566]]]);
    await shot(page, 'long-notice');

    await page.click('.mi[data-pane=play]');
    const m = await readable('#p-maint', maint);
    assert.deepEqual([m.text, m.marks, m.reach], [true, true, true], 'maintenance');
    for (const sel of ['#p-maint', '#play']) assert.ok(await inside(sel, '.card'), sel);

    await page.click('.mi[data-pane=servers]');
    await waitFor(page, () => document.querySelectorAll('#sv-list tr').length === 1);
    const cells = await page.$$eval('#sv-list td', (c) => c.map((x) => x.textContent));
    assert.deepEqual(cells, [serverName, 'Bình thường', '12', 'Đang dùng']);
    assert.equal(await page.$$eval('#sv-list b', (e) => e.length), 0);
    for (const sel of ['#pane-servers th:nth-child(2)', '#pane-servers th:nth-child(3)', '#sv-list td:nth-child(2)',
      '#sv-list td:nth-child(3)', '#sv-list button', '#pane-servers table']) {
      assert.ok(await inside(sel, '.card'), sel);
    }
    const sv = await readable('#sv-list td:first-child', serverName);
    assert.ok(sv.reach, 'server name');
    await shot(page, 'long-texts');

    await page.click('.mi[data-pane=support]');
    await page.fill('#s-title', title);
    await page.fill('#s-content', 'Nội dung');
    await page.click('#s-send');
    await textIs(page, '#s-msg', 'Đã gửi yêu cầu. Xem trả lời ở tab Theo dõi yêu cầu.');
    await page.click('.tab[data-tab=list]');
    await waitFor(page, () => document.querySelector('#s-tickets .ticket'));
    const th = await readable('#s-tickets .ticket .th span', await text(page, '#s-tickets .ticket .th span'));
    assert.ok(th.reach, 'ticket title');
    assert.match(await text(page, '#s-tickets .ticket .th span'), /^#\d+ · <i>Tiêu đề<\/i>T{180}$/);
    for (const sel of ['#s-tickets .tag', '#s-tickets .ticket .btn']) assert.ok(await inside(sel, '.ticket'), sel);
    await shot(page, 'long-ticket');
  });

  it('shows the failures of the server list, tickets, replies and CAPTCHA where they were asked for', async (t) => {
    const s = await open(t);
    const { page, host } = s;
    await host.send('/switch', { name: 'status:/auth/validatecode.ashx', value: '503' });
    await page.click('#toggle');
    await statusIs(page, 'error', 'máy chủ trả HTTP 503');
    await host.send('/switch', { name: 'status:/auth/validatecode.ashx', value: '' });
    await page.click('#toggle');
    await signIn(s);

    await host.send('/switch', { name: 'status:/request/serverlist.ashx', value: '502' });
    await page.click('.mi[data-pane=servers]');
    await textIs(page, '#sv-err', 'máy chủ trả HTTP 502');
    assert.equal(await page.$$eval('#sv-list tr', (r) => r.length), 0);

    await page.click('.mi[data-pane=support]');
    await page.fill('#s-title', 'Hỏi');
    await page.fill('#s-content', 'Nội dung');
    await page.click('#s-send');
    await textIs(page, '#s-msg', 'Đã gửi yêu cầu. Xem trả lời ở tab Theo dõi yêu cầu.');
    await page.click('.tab[data-tab=list]');
    await waitFor(page, () => document.querySelector('#s-tickets .ticket'));
    await host.send('/switch', { name: 'status:/api/launcher/ticketreply', value: '400 {"message":"Nội dung bị từ chối."}' });
    await page.fill('#s-tickets textarea', 'Thêm');
    await page.click('#s-tickets .ticket .btn');
    await waitFor(page, () => !document.getElementById('s-list-err').hidden);
    assert.ok(!(await page.$eval('#s-tickets .ticket .btn', (b) => b.disabled)));
    assert.notEqual(await text(page, '#s-list-err'), '');

    await host.send('/switch', { name: 'status:/api/launcher/tickets', value: '500' });
    await page.click('.tab[data-tab=new]');
    await page.click('.tab[data-tab=list]');
    await textIs(page, '#s-list-err', 'máy chủ trả HTTP 500');
    assert.equal(await page.$$eval('#s-tickets > *', (e) => e.length), 0);
  });

  it('plays with the menu collapsed, and keeps dialogs and toasts out from under the game', async (t) => {
    const s = await open(t);
    const { page, host } = s;
    await host.send('/switch', { name: 'config', value: '{"fanpageUrl":"ftp://example.com/x"}' });
    await signIn(s);
    await page.click('.mi[data-pane=play]');
    await page.click('#m-toggle');
    await waitFor(page, () => window.innerWidth === 1040);
    const from = (await s.window()).length;
    await page.click('#play');
    await textIs(page, '#p-text', 'Game đang chạy.');
    // The shell opens the game in the full menu's area; the page's next kt_menu moves it.
    let calls;
    await until(async () => (calls = (await s.window()).slice(from)).some((c) => c[0] === 'kt_menu'), 'kt_menu after play');
    const slim = calls.filter((c) => c[0] === 'kt_menu').at(-1)[1];
    const area = slim ? { left: 40, right: 1040 } : { left: 200, right: 1200 };
    assert.ok(area.right <= await page.evaluate(() => window.innerWidth), `game area ${JSON.stringify(area)}`);
    assert.deepEqual((await s.window()).at(-1), ['kt_menu', true]);
    await shot(page, 'play-collapsed');

    // A dialog or a toast over the play pane hides the game while it is up.
    await page.click('#m-toggle');
    const last = async () => (await s.window()).at(-1);
    assert.deepEqual(await last(), ['kt_menu', false]);
    await page.click('#acct');
    assert.deepEqual(await last(), ['kt_game_show', false]);
    await shot(page, 'dialog-over-play');
    await page.keyboard.press('Escape');
    assert.deepEqual(await last(), ['kt_game_show', true]);
    await page.click('#chpass');
    assert.deepEqual(await last(), ['kt_game_show', false]);
    await page.click('#pw-close');
    assert.deepEqual(await last(), ['kt_game_show', true]);
    await page.click('.mi[data-link=fanpage]');
    await textIs(page, '#toast', 'Chưa có liên kết cho mục này. Quản trị viên chưa cấu hình.');
    await until(async () => JSON.stringify(await last()) === '["kt_game_show",false]', 'the game hidden under the toast');
    await waitFor(page, () => document.getElementById('toast').hidden);
    await until(async () => JSON.stringify(await last()) === '["kt_game_show",true]', 'the game back after the toast');
  });

  it('works from the keyboard alone, the focus always on something in sight', async (t) => {
    const s = await open(t, { user: 'demo', history: ['demo', 'khach'] });
    const { page } = s;
    const where = () => page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body || e === document.documentElement) return { id: 'body', seen: false };
      const r = e.getBoundingClientRect();
      const seen = r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
      return { id: e.id || e.dataset.pane || e.dataset.tab || e.dataset.link || e.className, seen };
    });
    const at = async (what) => {
      const w = await where();
      assert.ok(w.seen, `${what}: focus on ${w.id}`);
      return w.id;
    };
    const tab = async (shift) => { await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab'); return at('after Tab'); };
    const tabTo = async (id) => {
      const seen = [];
      for (let i = 0; i < 40; i++) if (seen[seen.push(await tab()) - 1] === id) return;
      assert.fail(`Tab never reached ${id}: ${seen}`);
    };

    // The login screen's order follows the screen, and goes round.
    assert.equal(await at('start'), 'password');
    const order = [];
    for (let i = 0; i < 10; i++) order.push(await tab());
    assert.deepEqual(order, ['go', 'toggle', 'forgot', 'min', 'close', 'clear-login', 'hist', 'account', 'password', 'go']);
    assert.equal(await tab(true), 'password');

    // The history from the keyboard: removing a name leaves the focus in the list.
    await tabTo('hist');
    await page.keyboard.press('Enter');
    assert.equal(await tab(), 'pick');
    assert.equal(await tab(), 'drop');
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.querySelectorAll('#histlist li').length === 1);
    await at('after removing a name');
    await page.keyboard.press('Escape');
    assert.equal(await at('after Escape'), 'hist');

    // Sign in.
    await tabTo('password');
    await page.keyboard.type(demo.password);
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.body.classList.contains('screen-main'));
    assert.equal(await at('after sign-in'), 'home');

    // Each menu item, its focus ring inside the menu.
    for (const pane of ['play', 'pay', 'exchange', 'support', 'servers', 'home']) {
      await tabTo(pane === 'support' ? 'mi-support' : pane);
      await page.keyboard.press('Enter');
      assert.ok(await page.$eval(`.mi[data-pane=${pane}]`, (m) => m.classList.contains('current')), pane);
      assert.equal(await at(pane), pane === 'support' ? 'mi-support' : pane);
    }
    const ring = await page.$eval('.mi[data-pane=home]', (m) => {
      const cs = getComputedStyle(m), out = parseFloat(cs.outlineWidth) + parseFloat(cs.outlineOffset);
      const r = m.getBoundingClientRect(), menu = document.getElementById('menu');
      const box = menu.getBoundingClientRect();
      return { style: cs.outlineStyle, left: r.left - out, right: r.right + out, menu: [box.left, box.left + menu.clientWidth] };
    });
    assert.equal(ring.style, 'solid');
    assert.ok(ring.left >= ring.menu[0] && ring.right <= ring.menu[1], `ring ${JSON.stringify(ring)}`);

    // The support tabs answer the arrow keys; the bold current tab moves none of the others.
    await tabTo('mi-support');
    await page.keyboard.press('Enter');
    await tabTo('new');
    const lefts = () => page.$$eval('.tab', (ts) => ts.map((x) => x.getBoundingClientRect().left));
    const first = await lefts();
    for (const [key, want] of [['ArrowRight', 'list'], ['ArrowRight', 'chat'], ['ArrowRight', 'new'], ['ArrowLeft', 'chat'],
      ['Home', 'new'], ['End', 'chat']]) {
      await page.keyboard.press(key);
      assert.equal(await at(key), want, key);
      assert.ok(await page.$eval(`.tab[data-tab=${want}]`, (x) => x.classList.contains('current') && x.getAttribute('aria-selected') === 'true'));
      assert.ok(await shown(page, '#card-' + want));
      assert.deepEqual(await lefts(), first, 'tabs kept their places');
    }
    assert.equal(await tab(), 'c-open');  // from the tab list into its card

    // The dialogs: the focus goes in, stays in, and comes back to what opened them.
    await tabTo('chpass');
    await page.keyboard.press('Enter');
    assert.equal(await at('password dialog'), 'o-pass');
    const inDialog = [];
    for (let i = 0; i < 5; i++) inDialog.push(await tab());
    assert.deepEqual(inDialog, ['n-pass', 'n-conf', 'pw-go', 'pw-close', 'o-pass']);
    assert.equal(await tab(true), 'pw-close');
    await page.keyboard.press('Escape');
    assert.equal(await at('after Escape'), 'chpass');
    await tabTo('acct');
    await page.keyboard.press('Enter');
    assert.equal(await at('account dialog'), 'ac-close');
    assert.equal(await tab(), 'ac-close');
    assert.equal(await tab(true), 'ac-close');
    await page.keyboard.press('Enter');
    assert.ok(!(await shown(page, '#dlg-acct')));
    assert.equal(await at('after Close'), 'acct');

    // Sign out.
    await tabTo('logout');
    await page.keyboard.press('Enter');
    await statusIs(page, '', start);
    assert.equal(await at('after sign-out'), 'password');
  });
});

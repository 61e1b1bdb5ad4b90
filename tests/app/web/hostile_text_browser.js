// Text of a mail server, of senders and of the upgrade server is shown as
// text only. A server that answers the sign-in with markup runs nothing:
// not when the account list's answer is opened as a page (refused; and
// inert where a browser says nothing of what it loads), nor where the
// accounts view, the status line or the side bar show it. Control
// characters and bidi overrides of names, subjects and addresses show as
// U+FFFD, and the upgrade link is a web address or nothing.
'use strict';

const http = require('http');
const { startProgram, startScriptedImap, launchBrowser, run, check, waitFor, openPage, screenshot, summarySql } =
  require('../../support/browser');

const RLO = '\u202E';
const MARKUP = '<img src=x onerror=alert(document.domain)>';
const CONTACT = `Bob <img src=y onerror=alert(2)>${RLO}`;
const FILE = `report${RLO}fdp.exe`;
const SUBJECT = `<b>Plans</b>\u2066 for ${RLO}txt.exe`;

// Nothing of these may reach the screen as it came; each shows as U+FFFD.
const RAW = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F\u202A-\u202E\u2066-\u2069]/g;
const shownAs = (text) => text.replace(RAW, '\uFFFD');
const holdsRaw = (text) => text.search(RAW) >= 0;

// The answer as a client that sends no Sec-Fetch headers gets it.
function plainGet(url) {
  return new Promise((done, fail) => {
    http.get(url, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => done({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    }).on('error', fail);
  });
}

run(async (keep) => {
  const imap = keep(await startScriptedImap({ login_reply: `NO [ALERT] ${MARKUP} ${RLO}gpj.exe\u0007` }));
  const program = keep(await startProgram({
    account: ['me@example.org', 'secret'],
    endpoints: imap.endpoints,
    summary: summarySql({
      accounts: [{ id: 1, email: 'me@example.org', added: true }],
      mails: [{ id: 1, address: 'bob@example.org', subject: SUBJECT, daysAgo: 1, files: [{ name: FILE, type: 'exe' }] }],
      contacts: [{ id: 1, name: CONTACT, addresses: ['bob@example.org'] }],
    }),
  }));
  const list = `${program.origin}/?_object=ConnectionMgr&_action=List`;
  await waitFor(async () => (await plainGet(list)).body.includes(MARKUP), 60000, 'the server\'s words on the account');

  const browser = keep(await launchBrowser());
  const ran = [];
  const watch = (page) => page.on('dialog', (dialog) => { ran.push(dialog.message()); dialog.dismiss(); });

  // Opened as a page: refused, and logged.
  const direct = await browser.newPage();
  watch(direct);
  const statuses = [];
  direct.on('response', (response) => statuses.push(response.status()));
  // An empty 403 is an error page to the browser.
  await direct.goto(list).catch((error) => check(/ERR_HTTP_RESPONSE_CODE_FAILURE/.test(error.message), error.message));
  check(statuses.join() === '403', `the list opened as a page answered ${statuses}`);
  check(/Request refused: navigation to a handler/.test(program.log()), 'the refusal was not logged');
  // A browser that sends no Sec-Fetch headers gets the answer, which runs nothing.
  await direct.route((url) => url.searchParams.get('via') === 'plain', async (route) => {
    const answer = await plainGet(list);
    await route.fulfill({ status: answer.status, headers: answer.headers, body: answer.body });
  });
  await direct.goto(`${list}&via=plain`, { waitUntil: 'load' });
  check(ran.length === 0, `the answer ran script: ${ran.join('; ')}`);
  await direct.close();

  const views = [
    ['files', '.files .file', [FILE, SUBJECT]],
    // One contact only: shown with its details and conversations at once.
    ['contacts', '.contact', [CONTACT, SUBJECT]],
    ['accounts', '.accounts .account', [MARKUP]],
  ];
  for (const width of [1280, 390, 300]) {
    const page = await openPage(browser, `${program.origin}/index.html#files`, { width });
    watch(page);
    for (const [view, item, texts] of views) {
      await page.evaluate((name) => { location.hash = `#${name}`; }, view);
      const section = page.locator(`#view-${view}`);
      await section.locator(item).first().waitFor();
      // The server's words come once the sign-in failed.
      const shown = await waitFor(async () => {
        const text = await section.textContent();
        const status = await page.textContent('#status');
        return texts.every((t) => text.includes(shownAs(t))) && status.includes('onerror') && [text, status];
      }, 30000, async () => `${view} at ${width}: ${(await section.textContent()).slice(0, 400)}`);
      for (const text of shown) check(!holdsRaw(text), `${view} at ${width} shows raw control or bidi characters`);
      check(await page.locator('img[src="x"], img[src="y"], #main b').count() === 0, `${view} at ${width} holds markup of a sender`);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      check(wide <= width, `${view} at ${width} is ${wide} pixels wide`);
      await screenshot(page, `hostile-${view}-${width}`);
    }
    page.clean();
    await page.close();
  }

  // The side bar: the handed-over address and the status line.
  const bar = await openPage(browser, `${program.origin}/extension.html`, { width: 300, height: 700 });
  watch(bar);
  await bar.evaluate((text) => window.pvwidget.HandleContextChange(text), `"bob@example.org${RLO}\u0001"`);
  await bar.locator('.files .file, .files .empty').first().waitFor();
  await waitFor(async () => (await bar.textContent('#status')).includes('onerror'), 30000, 'the side bar\'s status line');
  for (const shown of [await bar.textContent('#pvContact'), await bar.getByLabel('Correspondent').inputValue()]) {
    check(shown === 'bob@example.org\uFFFD\uFFFD', `the side bar shows ${JSON.stringify(shown)}`);
  }
  check(!holdsRaw(await bar.textContent('body')), 'the side bar shows raw control or bidi characters');
  await screenshot(bar, 'hostile-sidebar-300');
  bar.clean();
  await bar.close();

  // The upgrade server's link: whole web addresses only, never one into the program.
  const page = await openPage(browser, `${program.origin}/index.html#files`);
  watch(page);
  let offered = '';
  await page.route((url) => url.searchParams.get('_action') === 'StatusMessage', (route) => route.fulfill({
    contentType: 'text/plain',
    body: JSON.stringify({ result: { ConnectionStatusMsg: 'Connected', indexingStatus: 1, upgradeLink: offered }, resultcrc: Math.random() }),
  }));
  const upgrade = page.locator('#status a');
  const hostile = ['javascript:alert(3)', '/?_object=ConnectionMgr&_action=Delete&accountId=1',
    'data:text/html,<script>alert(4)</script>', '//example.org/new'];
  // A good link of its own before each, so that every change shows.
  for (const [i, bad] of hostile.entries()) {
    for (const [link, shown] of [[`https://example.org/postvane-${i}`, true], [bad, false]]) {
      offered = link;
      await waitFor(async () => (await upgrade.isVisible()) === shown && (!shown || await upgrade.getAttribute('href') === link),
        30000, async () => `${link}: shown ${await upgrade.isVisible()}, ${await upgrade.getAttribute('href')}`);
      check(await upgrade.textContent() === 'A newer version of Postvane is available', `${link}: the link's text changed`);
    }
  }
  page.clean();
  check(ran.length === 0, `text of a server ran script: ${ran.join('; ')}`);
  console.log('markup and control characters of a mail server and of senders were shown as text and ran nothing');
});

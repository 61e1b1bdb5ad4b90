// The status line is drawn from what the accounts report at every poll,
// also while the status itself stays the same: a mail problem before a
// contacts problem, no count of mails beside an account whose mail cannot
// be read, and nothing left of a cause that is gone. The program's answers
// are replaced in the page, so each row is exactly the state it names.
// The mail's errors in words, a proxy's named as the proxy's.
// Then Add as a user meets it: a refused password is told as such; and a
// contacts service that cannot be reached is a note on the account, not an
// alarm on every page.
'use strict';

const { startProgram, startPeers, launchBrowser, run, check, waitFor, openPage, screenshot } =
  require('../../support/browser');

const ERROR = 'Error: Click for details';

// An account as the List answer gives it; `over` replaces members.
function account(id, over = {}) {
  return {
    AccountId: String(id), Email: `user${id}@example.org`, ImapErrorMsg: '', ContactErrorMsg: '',
    IndexingValue: 100, IndexStatus: 1, MailTotal: 0, MailProcessed: 0, AttachmentTotal: 0, AttachmentProcessed: 0,
    IsAllMails: 1, IsDownloadAttchments: 1, DownloadSince: 0, MailUpdatedTime: 0, ContactUpdatedTime: 0, ...over,
  };
}
const REFUSED = '[AUTHENTICATIONFAILED] Authentication failed.';
const AWAY = 'Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn\'t connect to server';
const reading = { IndexingValue: 0, IndexStatus: 0, MailTotal: 0, MailProcessed: 0 };
const REBUILT = 'The mail server rebuilt its folder: Postvane reads it again';

// Each row: the status text, whether mail is being indexed, the accounts;
// what the line then says, whether as an error, and its figure (null: none).
const ROWS = [
  {
    what: 'a mail error after a contacts error of another account', status: ERROR,
    list: [account(1, { ContactErrorMsg: 'BadAuthentication' }), account(2, { ImapErrorMsg: REFUSED })],
    line: /^user2@example\.org: The mail server refused the sign-in/, failed: true, figure: null,
  },
  {
    what: 'the mail and the contacts of one account refused, while it counts', status: ERROR, indexing: true,
    list: [account(1, { ImapErrorMsg: REFUSED, ContactErrorMsg: 'BadAuthentication', ...reading })],
    line: /^user1@example\.org: The mail server refused the sign-in/, failed: true, figure: null,
  },
  {
    // The same status as the row before: only the list changed.
    what: 'the password mended, the status unchanged', status: ERROR, indexing: true,
    list: [account(1, { ContactErrorMsg: 'BadAuthentication', ...reading, MailTotal: 20, MailProcessed: 5 })],
    line: /^user1@example\.org: The contacts could not be read: BadAuthentication$/, failed: true, figure: /^Reading mail: 5 of 20 mails$/,
  },
  {
    what: 'every cause gone, the status unchanged', status: ERROR, indexing: true,
    list: [account(1, { ...reading, MailTotal: 20, MailProcessed: 6 })],
    line: /^Connected$/, failed: false, figure: /^Reading mail: 6 of 20 mails$/,
  },
  {
    what: 'no contacts service at its address', status: ERROR,
    list: [account(1, { ContactErrorMsg: AWAY })], line: /^Connected$/, failed: false, figure: null,
  },
  {
    what: 'a retired contacts service, while the mail connects', status: ERROR,
    list: [account(1, { ImapErrorMsg: 'Connecting...', ContactErrorMsg: '<!DOCTYPE html><html><title>Error 404 (Not Found)!!1</title><p><b>404.</b> That is an error.' })],
    line: /^Connecting…$/, failed: false, figure: null,
  },
  {
    // The program's status is no error then.
    what: 'a folder the server rebuilt, read again', status: '', indexing: true,
    list: [account(1, { ImapErrorMsg: REBUILT, ...reading, MailTotal: 20, MailProcessed: 3 })],
    line: /^Connected$/, failed: false, figure: /^Reading mail: 3 of 20 mails$/,
  },
  {
    // The disk's fault, not the mail server's, however the mail stands.
    what: 'a full disk under the attachments while the mail is read', status: ERROR, indexing: true,
    list: [account(1, { ...reading, MailTotal: 2302, MailProcessed: 15, ImapErrorMsg: 'Connecting...',
      StorageErrorMsg: 'The disk holding /home/u/Postvane Attachments/user1@example.org/recv/attachments is full (No space left on device). Free space on the disk holding /home/u/Postvane Attachments/user1@example.org/recv/attachments; Postvane goes on by itself once it can write again.' })],
    line: /^user1@example\.org: The disk holding \/home\/u\/Postvane Attachments/, failed: true, figure: /^Reading mail: 15 of 2,302 mails$/,
  },
];

// Replaces the StatusMessage and List answers with `state.status` and
// `state.list` (and the silent mail servers of `state.silence`); the status
// answers "unchanged" to its own fingerprint.
async function fake(page, state) {
  await page.route((url) => url.searchParams.get('_action') === 'StatusMessage', (route) => {
    const crc = String(JSON.stringify([state.status, state.indexing, state.silence]).length * 7919 + state.status.length);
    const body = new URL(route.request().url()).searchParams.get('crc') === crc ? '' : JSON.stringify({
      result: { ConnectionStatusMsg: state.status, indexingStatus: state.indexing ? 0 : 1, indexingValue: 0, lastUpdatedTime: 0, upgradeLink: '',
        ...(state.silence ? { mailSilence: state.silence } : {}) },
      resultcrc: crc,
    });
    return route.fulfill({ contentType: 'application/json', body });
  });
  await page.route((url) => url.searchParams.get('_action') === 'List', (route) => route.fulfill({
    contentType: 'application/json', body: JSON.stringify(state.list),
  }));
}

// What the status line shows: its text, whether as an error, its figure.
function shownLine(page) {
  return page.evaluate(() => {
    const status = document.getElementById('status');
    if (!status.querySelector('.state')) return { text: '', failed: false, figure: null };
    const figure = [...status.querySelectorAll(':scope > span:not(.state)')].find((s) => !s.hidden && s.textContent && !/^Last updated/.test(s.textContent));
    return { text: status.querySelector('.state').textContent, failed: status.querySelector('.state').classList.contains('error'),
      figure: figure ? figure.textContent : null };
  });
}

async function statusRows(browser, program) {
  const state = { status: '', indexing: false, list: [] };
  const results = [];
  for (const width of [300, 1280]) {
    for (const address of width === 300 ? ['extension.html'] : ['index.html#files', 'preferences.html']) {
      const page = await openPage(browser, `${program.origin}/${address}`, { width });
      await fake(page, state);
      for (const row of ROWS) {
        Object.assign(state, { status: row.status, indexing: Boolean(row.indexing), list: row.list });
        const agrees = (s) => row.line.test(s.text) && s.failed === row.failed
          && (row.figure ? row.figure.test(s.figure || '') : s.figure === null);
        await waitFor(async () => agrees(await shownLine(page)), 20000,
          async () => `${address}, ${row.what}: ${row.line} (failed ${row.failed}, figure ${row.figure}), shown ${JSON.stringify(await shownLine(page))}`);
      }
      page.clean();
      await page.close();
      results.push(address);
    }
  }
  return results;
}

// The mail's error texts as the account's line tells them: the library's
// words mapped to what went wrong and where to mend it.
const WORDS = [
  { text: 'Unexpected proxy connection close', says: /^Could not get through the proxy\. Check it under Settings → Proxy\./ },
  { text: "Can't connect to proxy 127.0.0.1,3128: Connection refused", says: /^Could not get through the proxy\. Check it under Settings → Proxy\./ },
  { text: 'Proxy error: HTTP/1.0 403 Forbidden', says: /^Could not get through the proxy\. Check it under Settings → Proxy\./ },
  { text: '[CLOSED] IMAP connection broken (server response)', says: /^The connection to the mail server broke\./ },
  { text: "Can't connect to 127.0.0.1,993: Connection refused", says: /^Could not reach the mail server at 127\.0\.0\.1:993\. / },
];

async function wordRows(browser, program) {
  const state = { status: ERROR, indexing: false, list: [] };
  const page = await openPage(browser, `${program.origin}/index.html#accounts`, { width: 390 });
  await fake(page, state);
  const shown = () => page.locator('.account .state').first().textContent({ timeout: 1000 }).catch(() => '');
  for (const row of WORDS) {
    // Being read, the list is asked for again every few seconds.
    state.list = [account(1, { ImapErrorMsg: row.text, ...reading })];
    // The library's words stay beside the page's own.
    const agrees = (text) => row.says.test(text) && text.endsWith(`The mail library said: ${row.text}`);
    await waitFor(async () => agrees(await shown()), 20000, async () => `"${row.text}": ${row.says}, shown ${await shown()}`);
  }
  page.clean();
  await page.close();
}

// A folder read again after the server rebuilt it: the account counts as it
// reads and notes why, with no alarm.
async function rebuiltNote(browser, program) {
  const state = { status: '', indexing: true, list: [account(1, { ImapErrorMsg: REBUILT, ...reading, MailTotal: 20, MailProcessed: 3 })] };
  for (const width of [300, 390, 1280]) {
    const page = await openPage(browser, `${program.origin}/index.html#accounts`, { width });
    await fake(page, state);
    const card = page.locator('.account').first();
    await waitFor(async () => await card.locator('.state').textContent({ timeout: 1000 }).catch(() => '') === 'Reading mail: 3 of 20 mails',
      20000, async () => `${width}: the account read again: ${await card.textContent()}`);
    check(await card.locator('.hint', { hasText: REBUILT }).count() === 1, `${width}: no note of the rebuilt folder: ${await card.textContent()}`);
    check(await card.locator('.bad').count() === 0, `${width}: the rebuilt folder told as an error: ${await card.textContent()}`);
    await screenshot(page, `rebuilt-folder-${width}`);
    page.clean();
    await page.close();
  }
}

// Add with a password the mail server refuses: the notice follows the
// account to the refusal, and the top line names the mail's problem.
async function addRefused(browser) {
  const peers = await startPeers({ address: 'me@example.org', password: 'secret', count: 3 });
  const program = await startProgram({ summary: '', endpoints: peers.endpoints });
  try {
    const page = await openPage(browser, `${program.origin}/index.html#accounts/add`);
    await page.getByLabel('Mail address').fill('me@example.org');
    await page.getByLabel('Password', { exact: true }).fill('wrong');
    await page.getByRole('button', { name: 'Add account' }).click();
    const notice = page.locator('#view-accounts [role=status].result');
    await waitFor(async () => /^The account was added, but Postvane could not sign in\. The mail server refused the sign-in/
      .test(await notice.textContent()), 30000, async () => `the notice of the refused account: ${await notice.textContent()}`);
    check(await notice.evaluate((n) => n.classList.contains('bad')), 'the notice of a refused account is shown as good news');
    await waitFor(async () => /^me@example\.org: The mail server refused the sign-in/.test((await shownLine(page)).text), 20000,
      async () => `the top line of the refused account: ${JSON.stringify(await shownLine(page))}`);
    const line = await shownLine(page);
    check(line.figure === null, `beside the refusal the top line counts: ${line.figure}`);
    page.clean();
    await page.close();
  } finally {
    await program.stop();
    await peers.stop();
  }
}

// Mail read, contacts service at a closed port: the account says so quietly,
// and no page raises an alarm.
async function contactsAway(browser) {
  const peers = await startPeers({ address: 'me@example.org', password: 'secret', count: 2 });
  const program = await startProgram({ account: ['me@example.org', 'secret'],
    endpoints: { ...peers.endpoints, Contacts_Login_Host: '127.0.0.1:1', Contacts_Feed_Host: '127.0.0.1:1' } });
  try {
    for (const [address, width] of [['index.html#accounts', 390], ['extension.html', 300]]) {
      const page = await openPage(browser, `${program.origin}/${address}`, { width });
      await waitFor(async () => (await shownLine(page)).text === 'Connected', 30000,
        async () => `${address}: the top line with the contacts away, shown ${JSON.stringify(await shownLine(page))}`);
      const alarms = await page.locator('#status button:visible, .error:visible, .bad:visible').allTextContents();
      check(alarms.length === 0, `${address}: alarms while the mail works: ${alarms.join(' | ')}`);
      if (address.startsWith('index')) {
        const card = page.locator('.account', { hasText: 'me@example.org' });
        await waitFor(async () => await card.locator('.state').textContent() === 'Up to date', 30000,
          async () => `the account up to date: ${await card.textContent()}`);
        const note = await card.locator('.hint', { hasText: 'Contacts' }).textContent();
        check(/^Contacts are not synchronised: the contacts service cannot be reached \(Failed to connect to 127\.0\.0\.1 port 1/.test(note),
          `the account's note: ${note}`);
        await page.getByRole('button', { name: 'Add an account' }).click();
        await page.getByLabel('Mail address').fill('me@example.org');
        await page.getByLabel('Password', { exact: true }).fill('secret');
        await page.getByRole('button', { name: 'Test connection' }).click();
        const result = page.locator('.account-form .result');
        await waitFor(async () => /^Connected: the mail answers\. Contacts are not synchronised/.test(await result.textContent()), 30000,
          async () => `Test connection with the contacts away: ${await result.textContent()}`);
        check(await result.evaluate((r) => r.classList.contains('ok')), 'Test connection shows the contacts away as a failure');
      }
      await screenshot(page, `contacts-away-${width}`);
      page.clean();
      await page.close();
    }
  } finally {
    await program.stop();
    await peers.stop();
  }
}

// A mail server that holds its connection silent: the account and the top
// line say for how long, each with Try again, which restarts the services;
// the note goes when the server answers again.
async function silentServer(browser, program) {
  const saving = { IndexingValue: 40, IndexStatus: 1, MailTotal: 3000, MailProcessed: 3000, AttachmentTotal: 3000, AttachmentProcessed: 471 };
  for (const [address, width] of [['extension.html', 300], ['index.html#accounts', 390], ['index.html#accounts', 1280]]) {
    const state = { status: '', indexing: true, list: [account(1, saving)], silence: [{ accountid: 1, seconds: 40 }] };
    const page = await openPage(browser, `${program.origin}/${address}`, { width });
    await fake(page, state);
    let retried = 0;
    // A POST: the action is in its body.
    await page.route((url) => url.pathname === '/', (route) => {
      if (new URLSearchParams(route.request().postData() || '').get('_action') !== 'Retry') return route.fallback();
      retried += 1;
      return route.fulfill({ contentType: 'text/plain', body: '' });
    });
    const said = /^The mail server has not answered for 40 s$/;
    await waitFor(async () => said.test((await shownLine(page)).text), 20000,
      async () => `${address} at ${width}: the top line of a silent server, shown ${JSON.stringify(await shownLine(page))}`);
    check((await shownLine(page)).failed, `${address} at ${width}: the silence is not shown as a problem`);
    const tryAgain = page.locator('#status').getByRole('button', { name: 'Try again' });
    check(await tryAgain.isVisible(), `${address} at ${width}: no Try again on the top line`);
    const card = page.locator('.account', { hasText: 'user1@example.org' });
    if (address.startsWith('index')) {
      await waitFor(async () => said.test((await card.locator('.state').textContent().catch(() => '')).split('Saving')[0]), 20000,
        async () => `the account of a silent server: ${await card.textContent()}`);
      check(/Saving attachments: 471 of 3,000 mails/.test(await card.locator('.state').textContent()), 'the account lost its count');
      await screenshot(page, `silent-server-${width}`);
      await card.getByRole('button', { name: 'Try again to reach the mail server of user1@example.org' }).click();
      await waitFor(() => retried === 1, 20000, 'the Retry of the account\'s Try again');
    } else {
      await screenshot(page, `silent-server-${width}`);
    }
    await tryAgain.click();
    await waitFor(() => retried === (address.startsWith('index') ? 2 : 1), 20000, 'the Retry of the top line\'s Try again');
    state.silence = null;
    await waitFor(async () => (await shownLine(page)).text === 'Connected', 20000,
      async () => `${address} at ${width}: the top line once the server answers, shown ${JSON.stringify(await shownLine(page))}`);
    if (address.startsWith('index')) {
      await waitFor(async () => /^Saving attachments: 471 of 3,000 mails$/.test(await card.locator('.state').textContent()), 20000,
        async () => `the account once the server answers: ${await card.textContent()}`);
      check(await card.getByRole('button', { name: /^Try again/ }).count() === 0, 'the account keeps its Try again');
    }
    page.clean();
    await page.close();
  }
}

run(async (keep) => {
  const browser = keep(await launchBrowser());
  const program = keep(await startProgram({ summary: '' }));
  const pages = await statusRows(browser, program);
  await silentServer(browser, program);
  await wordRows(browser, program);
  await rebuiltNote(browser, program);
  await addRefused(browser);
  await contactsAway(browser);
  console.log(`${ROWS.length} states of the accounts drawn on ${pages.join(', ')}; ${WORDS.length} mail errors told; a rebuilt folder noted; a refused Add told as such; `
    + 'a contacts service away noted on its account only; a silent mail server said with Try again');
});

// Every message on the page says what is true now, at the three widths:
// the removal of an account goes once it is added again, and the status
// line never says "No account yet" beside an account; the notice of an
// added account follows it until it is up to date; the log file opened
// three times says so once; a copied path is no longer claimed beside a
// file that is gone, or beside another file's; Open with, on a desktop
// without a chooser, says that the file opens with its own program; and a
// form's outcome goes once the form is changed again.
'use strict';

const fs = require('fs');
const path = require('path');
const { startProgram, launchBrowser, run, check, waitFor, openPage, screenshot, summarySql } =
  require('../../support/browser');

const WIDTHS = [300, 390, 1280];
const TESTER = 'tester@example.org';

// In the page: every state the accounts and the status line took, recorded
// after each change of the page (one record per turn of the page's work).
function recordStates() {
  window.pvSeen = [];
  const take = () => {
    const alert = document.getElementById('alert');
    window.pvSeen.push({
      line: (document.querySelector('#status .state') || {}).textContent || '',
      rows: [...document.querySelectorAll('.account .email')].map((e) => e.textContent),
      alert: alert.hidden ? '' : alert.querySelector('span').textContent,
    });
  };
  new MutationObserver(take).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
}

async function addAccount(page, address) {
  await page.getByRole('button', { name: 'Add an account' }).click();
  await page.getByLabel('Mail address').fill(address);
  await page.getByLabel('Password', { exact: true }).fill('secret');
  await page.getByRole('button', { name: 'Add account' }).click();
  await page.locator('.account', { hasText: address }).waitFor();
}

// Add, remove and add again on a program that has no account at first.
async function addedAgain(browser, width) {
  const program = await startProgram({ summary: '' });
  try {
    const page = await openPage(browser, `${program.origin}/index.html#accounts`, { width });
    page.on('dialog', (dialog) => dialog.accept());
    await waitFor(async () => await page.locator('#status .state').textContent() === 'No account yet', 20000, 'the line before any account');
    await page.evaluate(recordStates);
    await addAccount(page, TESTER);
    await page.getByRole('button', { name: `Remove ${TESTER}` }).click();
    await waitFor(async () => await page.locator('.account').count() === 0, 20000, 'the account removed');
    await waitFor(async () => await page.locator('#alert').textContent() === `${TESTER} was removed.Dismiss`, 20000, 'the note of the removal');
    await addAccount(page, TESTER);
    const seen = await page.evaluate(() => window.pvSeen);
    const found = [];
    for (const s of seen) {
      if (s.rows.length && s.line === 'No account yet') found.push(`"No account yet" beside ${s.rows.join(', ')}`);
      if (s.rows.includes(TESTER) && /was removed/.test(s.alert)) found.push(`"${s.alert}" beside ${TESTER}`);
    }
    await screenshot(page, `messages-added-again-${width}`);
    page.clean();
    await page.close();
    return [...new Set(found)];
  } finally {
    await program.stop();
  }
}

// The notice of an added account as it is read and then up to date; the
// program's answers for the account are replaced in the page.
async function noticeFollows(browser, program, width) {
  const page = await openPage(browser, `${program.origin}/index.html#accounts`, { width });
  const state = { progress: { IndexingValue: 0, IndexStatus: 0, MailTotal: 0, MailProcessed: 0 } };
  const account = () => ({
    AccountId: '7', Email: 'new@example.org', ImapErrorMsg: '', ContactErrorMsg: '', IsAllMails: 1, IsDownloadAttchments: 1,
    DownloadSince: 0, MailUpdatedTime: 0, ContactUpdatedTime: 0, AttachmentTotal: 0, AttachmentProcessed: 0, ...state.progress,
  });
  await page.route((url) => url.searchParams.get('_action') === 'List', (route) => route.fulfill({
    contentType: 'application/json', body: JSON.stringify(state.added ? [account()] : []),
  }));
  await page.route((url) => url.pathname === '/', (route) => (route.request().method() === 'POST'
    && new URLSearchParams(route.request().postData()).get('_action') === 'Add'
    ? (state.added = true, route.fulfill({ body: '7' })) : route.fallback()));
  await page.getByRole('button', { name: 'Add an account' }).click();
  await page.getByLabel('Mail address').fill('new@example.org');
  await page.getByLabel('Password', { exact: true }).fill('secret');
  await page.getByRole('button', { name: 'Add account' }).click();
  const notice = page.locator('#view-accounts .result[role=status]');
  // Drawn once the page knows the account it added.
  await notice.waitFor();
  const found = [];
  // [the account's answer, its row's state, the notice beside it].
  const steps = [
    [{ IndexingValue: 0, IndexStatus: 0, MailTotal: 0, MailProcessed: 0 }, 'Counting the mails…', 'The account was added. Postvane starts reading its mail now.'],
    [{ IndexingValue: 40, IndexStatus: 0, MailTotal: 10, MailProcessed: 4 }, 'Reading mail: 4 of 10 mails', 'The account was added. Postvane is reading its mail.'],
    [{ IndexingValue: 100, IndexStatus: 1, MailTotal: 10, MailProcessed: 10 }, 'Up to date', 'The account was added and is up to date.'],
  ];
  const row = page.locator('.account .state');
  for (const [progress, reads, says] of steps) {
    state.progress = progress;
    await waitFor(async () => await row.textContent() === reads, 20000, async () => `${width} px: the row "${reads}", shown "${await row.textContent()}"`);
    const notes = await notice.textContent();
    if (notes !== says) found.push(`${width} px: the notice "${notes}" beside "${reads}"`);
  }
  page.clean();
  await page.close();
  return found;
}

// Open the log file, three times, in the details of the account.
async function logThrice(browser, program, width) {
  const page = await openPage(browser, `${program.origin}/index.html#accounts`, { width });
  await page.getByRole('button', { name: 'Details of me@example.org' }).click();
  const open = page.getByRole('button', { name: 'Open the log file' });
  const asked = () => (program.desktop().match(/^xdg-open .*postvane\.log/gm) || []).length;
  const before = asked();
  for (let i = 1; i <= 3; i++) {
    await open.click();
    await waitFor(() => asked() === before + i, 20000, `the log file opened ${i} times`);
  }
  await waitFor(async () => /Opened/.test(await page.locator('.diagnostics').textContent()), 20000, 'the outcome');
  const said = await page.locator('.diagnostics .result').allTextContents();
  page.clean();
  await page.close();
  return said.join('|').trim() === 'Opened.' ? [] : [`${width} px: the log file opened three times says "${said.join('|')}"`];
}

// Copy path, then the file goes from the disk and Open says so; then Open
// with on this desktop, which has no chooser.
async function fileSigns(browser, program, file, width) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, '%PDF-1.4\n');
  fs.writeFileSync(path.join(path.dirname(file), 'notes.txt'), 'notes\n');
  const page = await openPage(browser, `${program.origin}/index.html#files`, { width });
  const row = page.locator('.file', { hasText: 'report.pdf' });
  const sign = row.locator('[role=status]');
  const found = [];
  await page.getByRole('button', { name: 'More for report.pdf' }).click();
  await page.getByRole('menuitem', { name: 'Copy path report.pdf' }).click();
  await waitFor(async () => /clipboard/.test(await page.locator('#alert').textContent()) && /clipboard/.test(await sign.textContent()), 20000, 'the copied path');
  fs.rmSync(file);
  await page.getByRole('button', { name: 'Open report.pdf' }).click();
  await waitFor(async () => /no longer on disk/.test(await sign.textContent()), 20000, 'the file gone');
  if (await page.locator('#alert').isVisible()) found.push(`${width} px: "${await page.locator('#alert').textContent()}" beside "${await sign.textContent()}"`);
  fs.writeFileSync(file, '%PDF-1.4\n');
  await page.getByRole('button', { name: 'More for report.pdf' }).click();
  await page.getByRole('menuitem', { name: 'Open with… report.pdf' }).click();
  await waitFor(async () => !/no longer|^\s*$/.test(await sign.textContent()), 20000, 'the outcome of Open with');
  const withSign = (await sign.textContent()).trim();
  if (withSign !== 'This desktop offers no choice of program: opening it with its own program…') {
    found.push(`${width} px: Open with without a chooser says "${withSign}"`);
  }
  // Another file's path on the clipboard: the first row no longer claims its own.
  await page.getByRole('button', { name: 'More for notes.txt' }).click();
  await page.getByRole('menuitem', { name: 'Copy path notes.txt' }).click();
  const notes = page.locator('.file', { hasText: 'notes.txt' }).locator('[role=status]');
  await waitFor(async () => /clipboard/.test(await notes.textContent()), 20000, 'the path of notes.txt copied');
  if ((await sign.textContent()).trim()) found.push(`${width} px: "${(await sign.textContent()).trim()}" beside "${(await notes.textContent()).trim()}"`);
  await screenshot(page, `messages-files-${width}`);
  page.clean();
  await page.close();
  return found;
}

// The outcome of a form goes once the form is changed again: the settings'
// "Saved." and the answer of Test connection.
async function formOutcomes(browser, program, width) {
  const page = await openPage(browser, `${program.origin}/index.html#settings`, { width });
  const found = [];
  const saved = page.locator('#view-settings form', { hasText: 'What Postvane shows' }).locator('.result');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await waitFor(async () => await saved.textContent() === 'Saved.', 20000, 'the settings saved');
  await page.getByLabel('Files per page').fill('12');
  if (await saved.textContent()) found.push(`${width} px: "${await saved.textContent()}" beside a changed setting`);
  await page.goto(`${program.origin}/index.html#accounts/add`);
  await page.getByLabel('Mail address').fill('you@example.org');
  await page.getByLabel('Password', { exact: true }).fill('secret');
  await page.getByRole('button', { name: 'Test connection' }).click();
  const answer = page.locator('.account-form .result');
  await waitFor(async () => /^Could not reach/.test(await answer.textContent()), 30000, 'the answer of Test connection');
  await page.getByLabel('Mail address').fill('other@example.org');
  if (await answer.textContent()) found.push(`${width} px: "${await answer.textContent()}" beside another address`);
  page.clean();
  await page.close();
  return found;
}

run(async (keep) => {
  const browser = keep(await launchBrowser());
  const mails = [{ id: 1, address: 'bob@example.org', subject: 'Report', daysAgo: 1, files: [{ name: 'report.pdf', type: 'pdf' }] },
    { id: 2, address: 'bob@example.org', subject: 'Notes', daysAgo: 2, files: [{ name: 'notes.txt', type: 'txt' }] }];
  const program = keep(await startProgram({
    account: ['me@example.org', 'secret'],
    summary: summarySql({ accounts: [{ id: 1, email: 'me@example.org', added: true }], mails }),
  }));
  const file = path.join(program.home, 'Postvane Attachments/me@example.org/recv/bob@example.org/attachments/report.pdf');
  const found = [];
  for (const width of WIDTHS) {
    found.push(...(await addedAgain(browser, width)).map((f) => `${width} px: ${f}`));
    found.push(...await noticeFollows(browser, program, width));
    found.push(...await logThrice(browser, program, width));
    found.push(...await fileSigns(browser, program, file, width));
    found.push(...await formOutcomes(browser, program, width));
  }
  check(found.length === 0, found.join('\n'));
  console.log(`at ${WIDTHS.join(', ')} px: no note outlived what it spoke of, one outcome a place, Open with told as it is`);
});

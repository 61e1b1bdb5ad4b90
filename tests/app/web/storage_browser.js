// A summary database whose pages are damaged is said on every page as what
// it is, naming the file and what to do: on the status line, on the account
// and in its details, which show no "Up to date", no "No problem reported"
// and no "None read yet" or "No statistics yet" for mails they could not
// read.
'use strict';

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { startProgram, launchBrowser, run, check, waitFor, openPage, screenshot, summarySql, reportMails } =
  require('../../support/browser');
const { overflow, brokenWords } = require('../../support/layout');

// Overwrites the first page of the mail table and of each of its indexes,
// which answer the counts without the table.
function damage(file) {
  const ask = (sql) => execFileSync('sqlite3', [file, sql], { encoding: 'utf8' }).trim().split('\n').map(Number);
  const pages = ask("SELECT rootpage FROM sqlite_master WHERE tbl_name = 'mail'");
  const [size] = ask('PRAGMA page_size');
  const fd = fs.openSync(file, 'r+');
  for (const page of pages) fs.writeSync(fd, Buffer.alloc(size, 0xa5), 0, size, (page - 1) * size);
  fs.closeSync(fd);
}

const DAMAGED = /The database \S+postvane\.summary is damaged \(database disk image is malformed\)\. Quit Postvane, then put back a copy/;

run(async (keep) => {
  const browser = keep(await launchBrowser());
  const program = keep(await startProgram({
    summary: summarySql({ accounts: [{ id: 1, email: 'me@example.org' }], mails: reportMails(12) }),
    beforeStart: ({ dataDir }) => damage(path.join(dataDir, 'data', 'postvane.summary')),
  }));
  const shown = [];
  // The accounts view reads the mails (its statistics) and so meets the
  // damage first; the side bar, which reads none, then says it too.
  for (const [address, width] of [['index.html#accounts', 390], ['index.html#accounts', 1280], ['extension.html', 300]]) {
    const page = await openPage(browser, `${program.origin}/${address}`, { width });
    // The lists that read the mails fail, as they must.
    page.expectFailure(/_action=(GetStatistics|DataLoad|dataload|ContactLoad|GetDiagnostics)/i);
    const line = page.locator('#status .state');
    await waitFor(async () => /^(me@example\.org: )?The database \S+ is damaged/.test(await line.textContent()), 30000,
      async () => `${address} at ${width}: the status line says ${await line.textContent()}`);
    check(await line.evaluate((l) => l.classList.contains('error')), `${address}: the damage is not shown as an error`);
    if (address.startsWith('index')) {
      const card = page.locator('.account', { hasText: 'me@example.org' });
      await waitFor(async () => DAMAGED.test(await card.locator('.state').textContent()), 30000,
        async () => `the account says ${await card.locator('.state').textContent()}`);
      await card.getByRole('button', { name: 'Details of me@example.org' }).click();
      const facts = card.locator('.diagnostics dl');
      await waitFor(async () => DAMAGED.test(await facts.textContent().catch(() => '')), 30000,
        async () => `the details say ${await facts.textContent().catch(() => '')}`);
      const text = await facts.textContent();
      for (const wrong of ['No problem reported', 'None read yet', 'Up to date', '0 received']) {
        check(!text.includes(wrong) || (wrong === 'No problem reported' && /ContactsNo problem reported/.test(text)
          && !/MailNo problem reported/.test(text)), `the details of a damaged database say "${wrong}": ${text}`);
      }
      check(/MailsCould not be read from the database/.test(text), `the details count mails they could not read: ${text}`);
      const stats = page.locator('section[aria-labelledby=stats-title]');
      await waitFor(async () => /could not be read/.test(await stats.textContent()), 30000,
        async () => `the statistics say ${await stats.textContent()}`);
      await facts.scrollIntoViewIfNeeded();
    }
    // The file's path is a long word: it breaks at its slashes, within the window.
    const findings = [...await overflow(page), ...await brokenWords(page)];
    check(findings.length === 0, `${address} at ${width}: ${findings.join('; ')}`);
    await screenshot(page, `storage-damaged-${width}`);
    page.clean();
    await page.close();
    shown.push(`${address} at ${width}`);
  }
  console.log(`a damaged database said on ${shown.join(', ')}`);
});

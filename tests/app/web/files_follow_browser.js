// The file list follows the index while it reads: older files stored
// behind the first page (the list shows the newest first) change its count
// at once, without a reload, and a reader on a later page keeps that page,
// the place on it and the focus. At the three widths.
'use strict';

const { execFileSync } = require('child_process');
const path = require('path');
const { startProgram, launchBrowser, run, check, waitFor, openPage, summarySql, reportMails } = require('../../support/browser');

const WIDTHS = [300, 390, 1280];

run(async (keep) => {
  const mails = reportMails(12);
  const program = keep(await startProgram({ summary: summarySql({ accounts: [{ id: 1, email: 'me@example.org' }], mails }) }));
  const browser = keep(await launchBrowser());
  const database = path.join(program.home, '.config/Brantlow/Postvane/data/postvane.summary');
  let stored = 12;
  // `n` files of mails older than every other, as a walk back in time
  // stores them.
  const storeOlder = (n) => {
    const sql = [];
    for (let k = 0; k < n; k++) {
      stored += 1;
      const id = stored;
      sql.push(`INSERT INTO mail (id, uid, message_id, account_id, module_id, received_date, subject) VALUES (${id}, ${id}, '<o${id}@test>', 1, 1, ${1000 - id}, 'Old ${id}');`,
        `INSERT INTO file (id, mail_id, file_path, file_name, file_type, size, is_folder, is_inline) VALUES (${id}, ${id}, 'old/old-${id}.pdf', 'old-${id}.pdf', 'pdf', 1, 0, 0);`,
        `INSERT INTO fts_file (rowid, subject, filename) VALUES (${id}, 'Old ${id}', 'old-${id}.pdf');`);
    }
    execFileSync('sqlite3', [database], { input: sql.join('\n') });
  };

  for (const width of WIDTHS) {
    const page = await openPage(browser, `${program.origin}/index.html#files`, { width, height: 700 });
    const count = () => page.textContent('#view-files .count');
    const first = () => page.locator('.file .name').first().textContent();
    await waitFor(async () => await count() === `1–10 of ${stored} files`, 10000, async () => `${width} px: the first count, shown ${await count()}`);
    const newest = await first();

    storeOlder(3);
    await waitFor(async () => await count() === `1–10 of ${stored} files`, 15000,
      async () => `${width} px: the count after older files were stored, shown ${await count()}`);
    check(await first() === newest, `${width} px: the first page changed: ${await first()}`);

    // On the last page, scrolled down, the focus on the pager.
    await page.getByRole('button', { name: 'Next page' }).click();
    await waitFor(async () => (await count()).startsWith('11–'), 10000, 'the second page');
    await page.getByRole('button', { name: 'Previous page' }).focus();
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    const place = await page.evaluate(() => window.scrollY);
    storeOlder(1);
    await waitFor(async () => await count() === `11–${Math.min(20, stored)} of ${stored} files`, 15000,
      async () => `${width} px: the second page's count, shown ${await count()}`);
    const focus = await page.evaluate(() => document.activeElement.textContent);
    check(focus === 'Previous page', `${width} px: the focus went to "${focus}"`);
    const now = await page.evaluate(() => window.scrollY);
    check(now >= place, `${width} px: the page scrolled from ${place} to ${now} px`);
    page.clean();
    await page.close();
  }
  console.log(`at ${WIDTHS.join(', ')} px the file list counted files stored behind its page without a reload`);
});

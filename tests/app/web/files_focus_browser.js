// The keyboard's place in the file list after each action, at the three
// widths: paging to the last page and back to the first, sorting, and an
// action from a row's More… menu leave the focus on a control of the view,
// never on the page's body.
'use strict';

const fs = require('fs');
const path = require('path');
const { startProgram, launchBrowser, run, check, waitFor, openPage, summarySql, reportMails } = require('../../support/browser');

const WIDTHS = [300, 390, 1280];

run(async (keep) => {
  const mails = reportMails(12);
  const program = keep(await startProgram({ summary: summarySql({ accounts: [{ id: 1, email: 'me@example.org' }], mails }) }));
  const folder = path.join(program.home, 'Postvane Attachments/me@example.org/recv/bob@example.org/attachments');
  fs.mkdirSync(folder, { recursive: true });
  for (const m of mails) fs.writeFileSync(path.join(folder, m.files[0].name), '%PDF-1.4\n');
  const browser = keep(await launchBrowser());

  // [what, the keys, the list's count and first file once done].
  const steps = [
    ['Next page to the last page', async (page) => { await page.getByRole('button', { name: 'Next page' }).focus(); await page.keyboard.press('Enter'); }, '11–12 of 12 files report-11.pdf'],
    ['Previous page to the first page', async (page) => { await page.getByRole('button', { name: 'Previous page' }).focus(); await page.keyboard.press('Enter'); }, '1–10 of 12 files report-01.pdf'],
    ['sorting by name', async (page) => { await page.getByLabel('Sort by').focus(); await page.keyboard.press('ArrowDown'); }, '1–10 of 12 files report-12.pdf'],
    ['Copy path from the menu', async (page) => {
      await page.getByRole('button', { name: 'More for report-12.pdf' }).focus();
      await page.keyboard.press('Enter');
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
      await waitFor(async () => /clipboard/.test(await page.locator('.file', { hasText: 'report-12.pdf' }).locator('[role=status]').textContent()), 10000, 'the copied path');
    }, '1–10 of 12 files report-12.pdf'],
  ];
  let checked = 0;
  for (const width of WIDTHS) {
    const page = await openPage(browser, `${program.origin}/index.html#files`, { width, height: 800 });
    const count = async () => `${await page.textContent('#view-files .count')} ${await page.locator('.file .name').first().textContent()}`;
    await waitFor(async () => await count() === '1–10 of 12 files report-01.pdf', 10000, 'the first page');
    for (const [what, keys, after] of steps) {
      await keys(page);
      await waitFor(async () => await count() === after, 10000, async () => `${width} px, ${what}: ${after}, shown ${await count()}`);
      const focus = await page.evaluate(() => (document.activeElement === document.body || !document.activeElement
        ? 'the body' : `${document.activeElement.tagName} ${document.activeElement.getAttribute('aria-label') || document.activeElement.textContent}`));
      check(focus !== 'the body' && !/^MAIN/.test(focus), `${width} px, ${what}: the focus fell to ${focus}`);
      checked += 1;
    }
    page.clean();
    await page.close();
  }
  console.log(`${checked} actions at ${WIDTHS.join(', ')} px left the focus on a control of the file list`);
});

// What the file list says when things are not as they were, at the three
// widths: an action on a file that is no longer on disk says so instead of
// claiming success, a search typed while the program did not answer is
// applied once it answers, and the side bar has a page heading.
'use strict';

const { AxeBuilder } = require('@axe-core/playwright');
const { startProgram, launchBrowser, run, check, waitFor, openPage, screenshot, summarySql } = require('../../support/browser');
const { accessibility } = require('../../support/layout');

const WIDTHS = [300, 390, 1280];
const ACTIONS = ['Open', 'Open with…', 'Show in folder', 'Copy path'];

run(async (keep) => {
  const mails = [
    { id: 1, address: 'bob@example.org', subject: 'Report', daysAgo: 1, files: [{ name: 'report 2026.pdf', type: 'pdf' }] },
    { id: 2, address: 'bob@example.org', subject: 'Budget', daysAgo: 2, files: [{ name: 'budget.ods', type: 'ods' }] },
  ];
  // Neither file is on disk.
  const program = keep(await startProgram({ summary: summarySql({ accounts: [{ id: 1, email: 'me@example.org' }], mails }) }));
  const browser = keep(await launchBrowser());

  for (const width of WIDTHS) {
    const page = await openPage(browser, `${program.origin}/index.html#files`, { width, height: 800 });
    const row = page.locator('.file', { hasText: 'report 2026.pdf' });
    await row.waitFor();
    for (const label of ACTIONS) {
      if (label === 'Open') {
        await page.getByRole('button', { name: `${label} report 2026.pdf` }).click();
      } else {
        await page.getByRole('button', { name: 'More for report 2026.pdf' }).click();
        await page.getByRole('menuitem', { name: `${label} report 2026.pdf` }).click();
      }
      await waitFor(async () => (await row.locator('[role=status]').textContent()).trim() === 'report 2026.pdf is no longer on disk.', 10000,
        async () => `${width} px, ${label}: the row's sign, shown ${await row.locator('[role=status]').textContent()}`);
    }
    const alert = await page.locator('#alert').textContent();
    check(!/clipboard/.test(alert), `${width} px: the alert says "${alert}"`);
    check(!/Attachments/.test(program.desktop()), `the desktop was asked:\n${program.desktop()}`);
    await screenshot(page, `files-gone-${width}`);
    page.clean();

    // A search typed while the program does not answer.
    await page.unrouteAll();
    page.expectFailure(/./);
    await page.route(/_object=/, (route) => route.abort());
    await page.route((url) => url.pathname === '/' && url.search === '', (route) => route.abort());
    await page.getByLabel('Search files').fill('budget');
    await waitFor(async () => /does not answer/.test(await page.locator('#alert').textContent()), 10000, `${width} px: the alert of the search that found no program`);
    await page.unrouteAll();
    await waitFor(async () => await page.locator('#view-files .count').textContent() === '1 file'
      && await page.locator('.file .name').first().textContent() === 'budget.ods', 15000,
    async () => `${width} px: the search once the program answers; shown ${await page.locator('#view-files').textContent()}`);
    await page.close();

    // The side bar's page heading, and nothing serious for axe.
    const bar = await openPage(browser, `${program.origin}/extension.html?ver=1.89`, { width, height: 800 });
    await bar.waitForSelector('#content form');
    const heading = await new AxeBuilder({ page: bar }).withRules(['page-has-heading-one']).analyze();
    const found = [...heading.violations.map((v) => v.help), ...await accessibility(bar)];
    check(found.length === 0, `${width} px: the side bar: ${found.join('; ')}`);
    await screenshot(bar, `sidebar-heading-${width}`);
    bar.clean();
    await bar.close();
  }
  console.log(`at ${WIDTHS.join(', ')} px: ${ACTIONS.length} actions on a gone file said so, a search typed while the program was away was applied, the side bar has its heading`);
});

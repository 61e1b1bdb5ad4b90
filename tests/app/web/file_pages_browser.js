// Any page of a long file list in a step or two, at the three widths: the
// first and last page by their buttons, any page by its number (past the
// last gives the last), each by keyboard without the focus falling to the
// page; the pager stays within the window and passes axe-core.
'use strict';

const { startProgram, launchBrowser, run, check, waitFor, openPage, screenshot, summarySql, reportMails } =
  require('../../support/browser');
const { checkLayout } = require('../../support/layout');

const WIDTHS = [300, 390, 1280];

run(async (keep) => {
  const program = keep(await startProgram({ summary: summarySql({ accounts: [{ id: 1, email: 'me@example.org' }], mails: reportMails(45) }) }));
  const browser = keep(await launchBrowser());
  const found = [];
  for (const width of WIDTHS) {
    const page = await openPage(browser, `${program.origin}/index.html#files`, { width, height: 800 });
    if (width === WIDTHS[0]) {
      // Two files a page: 23 pages.
      await page.evaluate(() => fetch('/', {
        method: 'POST',
        body: new URLSearchParams({ _object: 'PrefMgr', _action: 'SavePreferences', showInlineImages: 0, showReceivedAttachments: 0, showSenderEmails: 0, filesPerPage: 2, contactsPerPage: 10, filterAccountId: 0 }),
      }));
      await page.reload();
    }
    const count = () => page.textContent('#view-files .count');
    await waitFor(async () => await count() === '1–2 of 45 files', 10000, `${width} px: the first page`);
    const pager = page.getByRole('navigation', { name: 'File pages' });
    const missing = [];
    for (const name of ['First page', 'Last page']) if (await pager.getByRole('button', { name }).count() !== 1) missing.push(`no button "${name}"`);
    if (await pager.getByRole('spinbutton', { name: 'Page' }).count() !== 1) missing.push('no field "Page"');
    if (missing.length) {
      found.push(`${width} px: ${missing.join(', ')}`);
      await page.close();
      continue;
    }
    const field = pager.getByRole('spinbutton', { name: 'Page' });
    const focus = () => page.evaluate(() => (document.activeElement === document.body || !document.activeElement
      ? 'the body' : `${document.activeElement.tagName} ${document.activeElement.textContent || document.activeElement.getAttribute('aria-label') || ''}`));
    // [what, the keys, the list's count, the page field's number].
    const steps = [
      ['Last page', async () => { await pager.getByRole('button', { name: 'Last page' }).focus(); await page.keyboard.press('Enter'); }, '45–45 of 45 files', '23'],
      ['page 9 typed', async () => { await field.fill('9'); await field.press('Enter'); }, '17–18 of 45 files', '9'],
      ['First page', async () => { await pager.getByRole('button', { name: 'First page' }).focus(); await page.keyboard.press('Enter'); }, '1–2 of 45 files', '1'],
      ['page 900 typed', async () => { await field.fill('900'); await field.press('Enter'); }, '45–45 of 45 files', '23'],
    ];
    for (const [what, keys, after, number] of steps) {
      await keys();
      await waitFor(async () => await count() === after, 10000, async () => `${width} px, ${what}: ${after}, shown ${await count()}`);
      await waitFor(async () => await field.inputValue() === number, 10000, async () => `${width} px, ${what}: the field shows ${await field.inputValue()}`);
      const now = await focus();
      if (now === 'the body') found.push(`${width} px, ${what}: the focus fell to the body`);
    }
    const described = await field.evaluate((input) => document.getElementById(input.getAttribute('aria-describedby')).textContent);
    if (described !== 'of 23') found.push(`${width} px: the field is described as "${described}"`);
    found.push(...await checkLayout(page, `files at ${width} px`));
    await screenshot(page, `file-pages-${width}`);
    page.clean();
    await page.close();
  }
  check(found.length === 0, found.join('\n'));
  console.log(`the first, the last and a typed page of 23 reached by keyboard at ${WIDTHS.join(', ')} px`);
});

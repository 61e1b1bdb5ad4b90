// Opening a contact low in a long list brings its details into view, at
// every width, with the focus on its name: beside the list on a desktop, in
// the list's place on a phone, with a way back to the same row.
'use strict';

const { startProgram, launchBrowser, run, check, waitFor, openPage, screenshot, summarySql } =
  require('../../support/browser');

// In the page: the focused element and whether it lies within the window.
function focusInView() {
  const e = document.activeElement;
  const box = e.getBoundingClientRect();
  return { text: e.textContent.trim(), tag: e.tagName.toLowerCase(), within: box.top >= 0 && box.bottom <= window.innerHeight };
}

run(async (keep) => {
  const contacts = [];
  const mails = [];
  for (let i = 1; i <= 30; i++) {
    const name = `Person ${String(i).padStart(2, '0')}`;
    contacts.push({ id: i, name, addresses: [`person${i}@example.org`] });
    mails.push({ id: i, address: `person${i}@example.org`, subject: `Hello from ${name}`, daysAgo: i });
  }
  const program = keep(await startProgram({ summary: summarySql({ accounts: [{ id: 1, email: 'me@example.org' }], mails, contacts }) }));
  const browser = keep(await launchBrowser());
  const opened = [];
  for (const width of [300, 390, 1280]) {
    const page = await openPage(browser, `${program.origin}/index.html#contacts`, { width, height: 844 });
    if (width === 300) {
      // Every contact on one page, the last far down.
      await page.evaluate(() => fetch('/', {
        method: 'POST',
        body: new URLSearchParams({ _object: 'PrefMgr', _action: 'SavePreferences', showInlineImages: 0, showReceivedAttachments: 0, showSenderEmails: 0, filesPerPage: 10, contactsPerPage: 50, filterAccountId: 0 }),
      }));
      await page.reload();
    }
    const row = page.getByRole('button', { name: /^Person 30/ });
    await row.click();
    await waitFor(async () => (await page.evaluate(focusInView)).text === 'Person 30', 10000,
      async () => `${width} px: the focus on the opened contact's name, on ${JSON.stringify(await page.evaluate(focusInView))}`);
    const focus = await page.evaluate(focusInView);
    check(focus.tag === 'h2' && focus.within, `${width} px: the contact's name is ${focus.tag}, in view ${focus.within}`);
    await screenshot(page, `contact-open-${width}`);
    const back = page.getByRole('button', { name: 'Back to the contacts' });
    if (width < 896) {
      check(!await page.locator('.list-panel').isVisible(), `${width} px: the list stays beside the opened contact`);
      await back.click();
      await waitFor(async () => (await page.evaluate(focusInView)).text.startsWith('Person 30'), 10000, `${width} px: back on the row`);
      check((await page.evaluate(focusInView)).within, `${width} px: the row gone back to is out of view`);
    } else {
      check(!await back.isVisible(), `${width} px: a way back where the list stands beside`);
    }
    page.clean();
    await page.close();
    opened.push(width);
  }
  console.log(`a contact low in the list opened into view at ${opened.join(', ')} px`);
});

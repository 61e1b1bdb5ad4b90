// What the accounts and contacts say in their corners: the details of an
// account that read no mail yet say so and stand readable on a phone; the
// answer of Test connection comes into view below opened details; Show
// details opens the details of the account the status line names; the
// status line before any account says there is none; and the contact list
// says when a setting hides contacts, with the way to Settings.
'use strict';

const { startProgram, launchBrowser, run, check, waitFor, openPage, summarySql } =
  require('../../support/browser');

// In the page: whether `selector`'s first match lies within the window.
const inView = (page, selector) => page.$eval(selector, (e) => {
  const box = e.getBoundingClientRect();
  return box.top >= -1 && box.bottom <= window.innerHeight + 1;
});

const setSentOnly = (page, on) => page.evaluate((value) => fetch('/', {
  method: 'POST',
  body: new URLSearchParams({ _object: 'PrefMgr', _action: 'SavePreferences', showInlineImages: 0, showReceivedAttachments: 0, showSenderEmails: value, filesPerPage: 10, contactsPerPage: 10, filterAccountId: 0 }),
}), on ? 1 : 0);

const CASES = [
  {
    what: 'the details of an account that read no mail', address: 'index.html#accounts',
    act: async (page, width) => {
      await page.getByRole('button', { name: 'Details of me@example.org' }).click();
      const facts = page.locator('.diagnostics .facts');
      await facts.waitFor();
      const lines = await facts.evaluate((dl) => [...dl.querySelectorAll('dt')].map((dt) => `${dt.textContent}: ${dt.nextElementSibling.textContent}`));
      const wanted = ['Oldest mail read: None read yet', 'Latest mail read: None read yet'];
      const found = [];
      for (const line of wanted) if (!lines.includes(line)) found.push(`"${line}" missing from ${lines.join(' | ')}`);
      // Each text has most of the width, not a column beside its label.
      const narrowest = await facts.evaluate((dl) => Math.min(...[...dl.querySelectorAll('dd')].map((dd) => dd.getBoundingClientRect().width)));
      if (narrowest < width / 2) found.push(`a text of the details is ${Math.round(narrowest)} px wide`);
      return found;
    },
  },
  {
    what: 'Test connection below opened details', address: 'index.html#accounts',
    act: async (page) => {
      await page.getByRole('button', { name: 'Details of me@example.org' }).click();
      await page.locator('.diagnostics').waitFor();
      await page.getByRole('button', { name: 'Add an account' }).click();
      await page.getByLabel('Mail address').fill('you@example.org');
      await page.getByLabel('Password', { exact: true }).fill('secret');
      await page.getByRole('button', { name: 'Test connection' }).click();
      await waitFor(async () => /^Could not reach/.test(await page.locator('.account-form .result').textContent()), 30000, 'the answer of Test connection');
      return await inView(page, '.account-form .result') ? [] : ['the answer of Test connection is out of view'];
    },
  },
  {
    what: 'Show details in the status line', address: 'index.html#files',
    act: async (page) => {
      await page.locator('#status').getByRole('button', { name: 'Show details' }).click();
      await waitFor(async () => await page.evaluate(() => document.activeElement.textContent) === 'Details of me@example.org', 15000,
        async () => `the details opened, the focus on ${await page.evaluate(() => document.activeElement.outerHTML.slice(0, 80))}`);
      return await inView(page, '.diagnostics h4') ? [] : [`the opened details are out of view: ${await page.$eval('.diagnostics h4', (e) => JSON.stringify([e.getBoundingClientRect().top, e.getBoundingClientRect().bottom, window.innerHeight, window.scrollY]))}`];
    },
  },
  {
    what: 'a setting that hides contacts', address: 'index.html#contacts',
    act: async (page) => {
      const hint = page.locator('.list-panel .hint', { hasText: 'Only contacts you have written to' });
      const found = [];
      for (const on of [true, false]) {
        await setSentOnly(page, on);
        await page.reload();
        await page.locator('.contact-list li').first().waitFor();
        await page.waitForLoadState('networkidle');
        if (await hint.isVisible() !== on) found.push(`with the setting ${on ? 'on' : 'off'} the hint is ${on ? 'missing' : 'shown'}`);
        if (on && await hint.getByRole('link', { name: 'Settings' }).getAttribute('href') !== '#settings') found.push('no way to Settings');
      }
      return found;
    },
  },
];

run(async (keep) => {
  const contacts = [{ id: 1, name: 'Bob', addresses: ['bob@example.org'] }];
  const program = keep(await startProgram({
    account: ['me@example.org', 'secret'],
    summary: summarySql({ accounts: [{ id: 1, email: 'me@example.org', added: true }], contacts }),
  }));
  const browser = keep(await launchBrowser());
  const found = [];
  for (const c of CASES) {
    for (const width of [300, 390, 1280]) {
      const page = await openPage(browser, `${program.origin}/${c.address}`, { width, height: 844 });
      await page.locator('#status .state').waitFor();
      await waitFor(async () => (await page.locator('#status .state').textContent()).length > 0, 20000, 'the status line');
      found.push(...(await c.act(page, width)).map((f) => `${c.what} at ${width} px: ${f}`));
      page.clean();
      await page.close();
    }
  }

  // Before any account: the status line says there is none.
  const empty = keep(await startProgram({ summary: '' }));
  const page = await openPage(browser, `${empty.origin}/index.html#files`, { width: 390 });
  await waitFor(async () => await page.locator('#status .state').textContent().catch(() => '') === 'No account yet', 20000,
    async () => `the status line before any account: ${await page.locator('#status').textContent()}`);
  page.clean();
  check(found.length === 0, found.join('\n'));
  console.log(`${CASES.length} corners of the accounts and contacts at 300, 390 and 1280 px, and the line before any account`);
});

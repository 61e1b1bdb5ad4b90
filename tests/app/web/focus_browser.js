// Where the keyboard's focus stands after each action on the accounts and
// contacts: on the control acted on, drawn anew or not, on its neighbour
// where it can no longer be used, or back on the button that opened a form;
// never on the page itself. At a phone's and a desktop's width, and in the
// side bar.
'use strict';

const { startProgram, launchBrowser, run, check, waitFor, openPage, summarySql } =
  require('../../support/browser');

// In the page: what has the focus, by what a user hears of it.
function focused() {
  const e = document.activeElement;
  if (!e || e === document.body) return 'the page';
  return `${e.tagName.toLowerCase()} "${(e.getAttribute('aria-label') || e.textContent).trim()}"`;
}

// Each action, where it is taken, and where the focus is to stand after it.
const ACTIONS = [
  {
    what: 'starring a contact in the list', address: 'index.html#contacts',
    act: async (page) => {
      // The contacts service takes the star; the list is drawn anew after it.
      await page.route((url) => url.pathname === '/' && !url.search, (route) => (/UpdateMark/.test(route.request().postData() || '')
        ? route.fulfill({ body: '1' }) : route.continue()));
      const star = page.locator('.contact-list').getByRole('button', { name: 'Star Bob Builder' });
      await star.evaluate((e) => { e.dataset.before = '1'; });
      await star.focus();
      await page.keyboard.press('Enter');
      await page.locator('.contact-list [data-before]').waitFor({ state: 'detached' });
    },
    focus: 'button "Star Bob Builder"',
  },
  {
    what: 'the older conversations of a contact', address: 'index.html#contacts',
    act: async (page) => {
      await page.getByRole('button', { name: /^Bob Builder/ }).click();
      await page.getByRole('button', { name: 'Older' }).click();
      await waitFor(async () => /^11–12 of 12 mails$/.test(await page.locator('.contact .count').textContent().catch(() => '')), 10000, 'the last page');
    },
    // Older cannot go further on the last page: its neighbour takes the focus.
    focus: 'button "Newer"',
  },
  {
    what: 'the last page of contacts', address: 'index.html#contacts',
    act: async (page) => {
      await page.getByRole('button', { name: 'Next page' }).click();
      await waitFor(async () => /^11–12 of 12 contacts$/.test(await page.locator('.list-panel .count').textContent()), 10000, 'the last page');
    },
    focus: 'button "Previous page"',
  },
  {
    what: 'Cancel in the account form', address: 'index.html#accounts',
    act: async (page) => {
      await page.getByRole('button', { name: 'Change me@example.org' }).click();
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.locator('.account-form').waitFor({ state: 'detached' });
    },
    focus: 'button "Change me@example.org"',
  },
  {
    what: 'Escape in the account form', address: 'index.html#accounts',
    act: async (page) => {
      await page.getByRole('button', { name: 'Add an account' }).click();
      await page.getByLabel('Mail address').press('Escape');
      await page.locator('.account-form').waitFor({ state: 'detached' });
    },
    focus: 'button "Add an account"',
  },
  {
    what: 'Check for deleted mails', address: 'index.html#accounts',
    act: async (page) => {
      const check = page.getByRole('button', { name: 'Check for deleted mails in me@example.org' });
      await check.click();
      await waitFor(async () => await page.locator('.account progress').count() === 0
        && await check.textContent() === 'Check for deleted mails', 20000, 'the check done');
    },
    focus: 'button "Check for deleted mails in me@example.org"',
  },
  {
    what: 'the older conversations in the side bar', address: 'extension.html', width: 300,
    act: async (page) => {
      await page.evaluate(() => window.pvwidget.HandleContextChange('"bob@example.org"'));
      await page.getByRole('button', { name: 'Older' }).click();
      await waitFor(async () => /^6–10 of 12 mails$/.test(await page.locator('.contact .count').textContent().catch(() => '')), 10000, 'the second page');
    },
    focus: 'button "Older"',
  },
];

run(async (keep) => {
  const mails = [];
  for (let i = 1; i <= 12; i++) mails.push({ id: i, address: 'bob@example.org', subject: `Plans ${i}`, daysAgo: i });
  const contacts = [{ id: 1, name: 'Bob Builder', addresses: ['bob@example.org'] }];
  for (let i = 2; i <= 12; i++) contacts.push({ id: i, name: `Person ${i}`, addresses: [`person${i}@example.org`] });
  const program = keep(await startProgram({
    account: ['me@example.org', 'secret'],
    summary: summarySql({ accounts: [{ id: 1, email: 'me@example.org', added: true }], mails, contacts }),
  }));
  // Ten contacts a page: the twelve make two.
  await fetch(`${program.origin}/`, { method: 'POST', body: new URLSearchParams({ _object: 'PrefMgr', _action: 'SavePreferences', showInlineImages: 0, showReceivedAttachments: 0, showSenderEmails: 0, filesPerPage: 10, contactsPerPage: 10, filterAccountId: 0 }) });
  const browser = keep(await launchBrowser());
  const wrong = [];
  let taken = 0;
  for (const a of ACTIONS) {
    for (const width of a.width ? [a.width] : [390, 1280]) {
      const page = await openPage(browser, `${program.origin}/${a.address}`, { width });
      page.expectFailure(/SyncDeletedMails/);
      await page.locator('.contact-row, .account, #content form').first().waitFor();
      await a.act(page);
      // Once the page has drawn what the action changed.
      await page.waitForLoadState('networkidle');
      const now = await page.evaluate(focused);
      if (now !== a.focus) wrong.push(`${a.what} at ${width} px: the focus on ${now}, not ${a.focus}`);
      await page.close();
      taken += 1;
    }
  }
  check(wrong.length === 0, wrong.join('\n'));
  console.log(`${taken} actions keep the focus where the user is`);
});

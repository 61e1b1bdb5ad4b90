// Searching Files and Contacts as a person types, at a width (one test
// program each, so they run side by side): the last word matches as the start of a word, a word after '-' anywhere
// leaves out what has it, and quotes, brackets and the engine's operator
// words are searched as words, never "cannot be read". The hint under the
// box says so.
'use strict';

const { startProgram, launchBrowser, run, check, waitFor, openPage, summarySql } = require('../../support/browser');

// [typed, files listed, contacts listed]; the lists' order is the names'.
const CASES = [
  ['i', ['invoice-budget.xlsx', 'invoice-march.pdf'], ['Ines Budget', 'Ivo March']],
  ['invo', ['invoice-budget.xlsx', 'invoice-march.pdf'], []],
  ['iv', [], ['Ivo March']],
  ['invoice -budget', ['invoice-march.pdf'], []],
  ['-budget march', ['invoice-march.pdf'], ['Ivo March']],
  ['-budget', ['invoice-march.pdf', 'near-plan.odt', 'report.pdf'], ['Bud Near', 'Ivo March', 'Rita Report']],
  ['-budget -near', ['invoice-march.pdf', 'report.pdf'], ['Ivo March', 'Rita Report']],
  ['"invoice', ['invoice-budget.xlsx', 'invoice-march.pdf'], []],
  ['(final)', ['report.pdf'], ['Rita Report']],
  ['NEAR', ['near-plan.odt'], ['Bud Near']],
  ['march NOT', [], []],
];

// Runs every case at each of `widths`.
module.exports = (widths) => run(async (keep) => {
  const file = (id, name, subject) => ({ id, address: 'dave@mail.test', subject, daysAgo: id, files: [{ name, type: name.split('.').pop() }] });
  const mails = [
    file(1, 'invoice-march.pdf', 'March invoice'), file(2, 'invoice-budget.xlsx', 'Invoice with budget'),
    file(3, 'budget.ods', 'Budget'), file(4, 'near-plan.odt', 'Near plan'), file(5, 'report.pdf', 'Report (final)'),
  ];
  const contacts = [
    { id: 1, name: 'Ivo March', addresses: ['ivo@march.test'] }, { id: 2, name: 'Ines Budget', addresses: ['ines@budget.test'] },
    { id: 3, name: 'Bud Near', addresses: ['bud@near.test'] }, { id: 4, name: 'Rita Report', addresses: ['rita@final.test'] },
  ];
  const program = keep(await startProgram({ summary: summarySql({ accounts: [{ id: 1, email: 'me@mail.test' }], mails, contacts }) }));
  const browser = keep(await launchBrowser());

  const views = [
    {
      name: 'files', box: 'Search files', every: mails.map((m) => m.files[0].name).sort(),
      shown: (page) => page.$$eval('#view-files .file .name', (nodes) => nodes.map((n) => n.firstChild.textContent).sort()),
      empty: (page) => page.$$eval('#view-files li.empty', (nodes) => nodes.map((n) => n.textContent).join('')),
    },
    {
      name: 'contacts', box: 'Search contacts', every: contacts.map((c) => c.name).sort(),
      // One match opens that contact at once.
      shown: (page) => page.evaluate(() => {
        const one = [...document.querySelectorAll('#view-contacts .contact-list button')].some((b) => b.textContent === 'Show as a list');
        const names = one ? document.querySelectorAll('#view-contacts .details .contact-name') : document.querySelectorAll('#view-contacts .contact-row .who > span:first-child');
        return [...names].map((n) => n.textContent).sort();
      }),
      empty: (page) => page.$$eval('#view-contacts li.empty', (nodes) => nodes.map((n) => n.textContent).join('')),
    },
  ];
  let searched = 0;
  for (const width of widths) {
    for (const v of views) {
      const page = await openPage(browser, `${program.origin}/index.html#${v.name}`, { width, height: 800 });
      const box = page.getByLabel(v.box);
      const hint = await box.evaluate((input) => document.getElementById(input.getAttribute('aria-describedby') || '')?.textContent || '');
      if (v.name === 'files') {
        check(/start of a word/.test(hint) && /- before a word/.test(hint), `${width} px: the hint under the box says "${hint}"`);
      }
      const showing = async (expected) => JSON.stringify(await v.shown(page)) === JSON.stringify(expected);
      await waitFor(() => showing(v.every), 10000, `${width} px: every ${v.name}`);
      for (const [typed, ...lists] of CASES) {
        const expected = lists[v.name === 'files' ? 0 : 1];
        // From a list other than the expected one, so that the answer to
        // this search is what changes it.
        const start = expected.length ? 'zzzz' : '';
        await box.fill(start);
        await waitFor(() => showing(start ? [] : v.every), 10000, `${width} px: ${v.name} for "${start}"`);
        await box.fill('');
        await box.pressSequentially(typed);
        await waitFor(() => showing(expected), 10000, async () => `${width} px: ${v.name} for "${typed}": ${expected.join(', ')}; shown ${(await v.shown(page)).join(', ')} ${await v.empty(page)}`);
        const said = await v.empty(page);
        check(!/cannot be read/.test(said), `${width} px: ${v.name} for "${typed}" says "${said}"`);
        searched += 1;
      }
      page.clean();
      await page.close();
    }
  }
  console.log(`${searched} searches typed in Files and Contacts at ${widths.join(', ')} px listed what a person means`);
});

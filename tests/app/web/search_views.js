// Searching Files and Contacts as a person types, at a width (one test
// program each, so they run side by side): the last word matches as the start of a word, a word after '-' anywhere
// leaves out what has it, words in quotes stand side by side, letter case
// and accents count in no script, a word inside Chinese or Japanese text is
// found, and brackets and the engine's operator words are searched as
// words, never "cannot be read". The hint under the box says so. The rows
// come indexed as an older program indexed them, so the program rewrites
// them at its start. The side bar finds its correspondent in any case.
'use strict';

const { startProgram, launchBrowser, run, check, waitFor, openPage, screenshot, summarySql } = require('../../support/browser');

const file = (id, name, subject, address = 'dave@mail.test') => ({ id, address, subject, daysAgo: id, files: [{ name, type: name.split('.').pop() }] });
const MAILS = [
  file(1, 'invoice-march.pdf', 'March invoice'), file(2, 'invoice-budget.xlsx', 'Invoice with budget'),
  file(3, 'budget.ods', 'Budget'), file(4, 'near-plan.odt', 'Near plan'), file(5, 'report.pdf', 'Report (final)'),
  file(6, 'q3-slides.pdf', 'Überblick Q3'), file(7, 'markt.pdf', 'Обзор рынка'), file(8, 'zhuti.doc', '主题邮件的附件'),
  file(9, 'okuru.txt', 'ファイルを送ります'), file(10, 'q3.xlsx', 'Budget report Q3'), file(11, 'summary.txt', 'Report on the budget'),
  // The accent as a combining mark.
  file(12, 'menu.pdf', 'Cafe\u0301 menu', 'anna@corp.test'),
];
const CONTACTS = [
  { id: 1, name: 'Ivo March', addresses: ['ivo@march.test'] }, { id: 2, name: 'Ines Budget', addresses: ['ines@budget.test'] },
  { id: 3, name: 'Bud Near', addresses: ['bud@near.test'] }, { id: 4, name: 'Rita Report', addresses: ['rita@final.test'] },
  { id: 5, name: 'Anna Jäger', addresses: ['anna@corp.test'] }, { id: 6, name: 'Иван Петров', addresses: ['petrov@corp.test'] },
];
const FILES = MAILS.map((m) => m.files[0].name);
const NAMES = CONTACTS.map((c) => c.name);
const but = (all, ...left) => all.filter((name) => !left.includes(name)).sort();

// [typed, files listed, contacts listed]; the lists' order is the names'.
const CASES = [
  ['i', ['invoice-budget.xlsx', 'invoice-march.pdf'], ['Ines Budget', 'Ivo March']],
  ['invo', ['invoice-budget.xlsx', 'invoice-march.pdf'], []],
  ['iv', [], ['Ivo March']],
  ['invoice -budget', ['invoice-march.pdf'], []],
  ['-budget march', ['invoice-march.pdf'], ['Ivo March']],
  ['-budget', but(FILES, 'invoice-budget.xlsx', 'budget.ods', 'q3.xlsx', 'summary.txt'), but(NAMES, 'Ines Budget')],
  ['-budget -near', but(FILES, 'invoice-budget.xlsx', 'budget.ods', 'q3.xlsx', 'summary.txt', 'near-plan.odt'), but(NAMES, 'Ines Budget', 'Bud Near')],
  ['"invoice', ['invoice-budget.xlsx', 'invoice-march.pdf'], []],
  ['(final)', ['report.pdf'], ['Rita Report']],
  ['NEAR', ['near-plan.odt'], ['Bud Near']],
  ['march NOT', [], []],
  ['überblick', ['q3-slides.pdf'], []],
  ['Überblick', ['q3-slides.pdf'], []],
  ['uberblick', ['q3-slides.pdf'], []],
  ['обзор', ['markt.pdf'], []],
  ['Обзор', ['markt.pdf'], []],
  ['ОБЗОР', ['markt.pdf'], []],
  ['主题', ['zhuti.doc'], []],
  ['邮件', ['zhuti.doc'], []],
  ['ファイル', ['okuru.txt'], []],
  ['café', ['menu.pdf'], []],
  ['budget report', ['q3.xlsx', 'summary.txt'], []],
  ['"budget report"', ['q3.xlsx'], []],
  ['"report budget"', [], []],
  ['JÄGER', [], ['Anna Jäger']],
  ['иван', [], ['Иван Петров']],
  ['-überblick -ОБЗОР -иван -jäger', but(FILES, 'q3-slides.pdf', 'markt.pdf'), but(NAMES, 'Anna Jäger', 'Иван Петров')],
];

// Runs every case at each of `widths`.
module.exports = (widths) => run(async (keep) => {
  // The marker of folded rows goes: these rows were written with the old words.
  const summary = `${summarySql({ accounts: [{ id: 1, email: 'me@mail.test' }], mails: MAILS, contacts: CONTACTS })}
    DELETE FROM [preferences] WHERE [name] = 'search_words';
    INSERT INTO [preferences] ([name], [value]) VALUES ('files_perpage', '20');`;
  const program = keep(await startProgram({ summary }));
  const browser = keep(await launchBrowser());
  const mails = MAILS;
  const contacts = CONTACTS;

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
      check(/start of a word/.test(hint) && /- before a word/.test(hint) && /quotes/.test(hint) && /accents/.test(hint),
        `${width} px: the hint under the ${v.name} box says "${hint}"`);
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
        const shot = { ОБЗОР: 'cyrillic', JÄGER: 'accent', 主题: 'chinese' }[typed];
        if (shot) await screenshot(page, `search-${v.name}-${shot}-${width}`);
        searched += 1;
      }
      page.clean();
      await page.close();
    }
  }
  // The side bar, handed its correspondent in other letters.
  const shownFiles = (page) => page.$$eval('.file .name', (nodes) => nodes.map((n) => n.firstChild.textContent).sort().join(','));
  for (const width of widths) {
    const page = await openPage(browser, `${program.origin}/extension.html?ver=1.89 Beta&t=1`, { width, height: 800 });
    await page.evaluate(() => window.pvwidget.HandleContextChange('ANNA@Corp.Test'));
    await waitFor(async () => await shownFiles(page) === 'menu.pdf', 10000, async () => `${width} px: the side bar's files: ${await shownFiles(page)}`);
    await waitFor(async () => (await page.textContent('body')).includes('Anna Jäger'), 10000, `${width} px: the side bar's contact`);
    await screenshot(page, `search-sidebar-${width}`);
    page.clean();
    await page.close();
    searched += 1;
  }
  console.log(`${searched} searches typed in Files and Contacts at ${widths.join(', ')} px listed what a person means`);
});

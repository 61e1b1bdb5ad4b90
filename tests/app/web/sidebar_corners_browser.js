// Corners of the side bar and of one small page, at the three widths: once
// unlocked by its passcode the bar gives the focus to its first control;
// a correspondent handed over as `"Name" <address>` is found by the
// address, contact and files alike; a conversation's badge keeps the
// height of its line beside a subject that wraps; and the across-session
// page keeps the pages' content policy, asks for nothing missing and has
// its main landmark.
'use strict';

const { startProgram, launchBrowser, run, check, waitFor, openPage, screenshot, summarySql } =
  require('../../support/browser');
const { checkLayout } = require('../../support/layout');

const WIDTHS = [300, 390, 1280];
const ANNA = 'anna.jger@corp.example';
// Long enough to wrap at every width.
const LONG_SUBJECT = 'Minutes of the quarterly planning meeting with every decision, owner and date we agreed on, '
  + 'the budget lines that moved, the hires we postponed, the risks we named and the dates of the next three reviews';

const post = (page, action, params) => page.evaluate(([a, p]) => fetch('/', {
  method: 'POST', body: new URLSearchParams({ _object: 'PrefMgr', _action: a, ...p }),
}).then((r) => r.text()), [action, params]);

run(async (keep) => {
  const mails = [
    { id: 1, address: ANNA, subject: LONG_SUBJECT, daysAgo: 1, files: [{ name: 'minutes.odt', type: 'odt' }] },
    { id: 2, address: ANNA, subject: 'Plan', daysAgo: 2, files: [{ name: 'plan.pdf', type: 'pdf' }] },
    { id: 3, address: 'bob@example.org', subject: 'Other', daysAgo: 3, files: [{ name: 'other.txt', type: 'txt' }] },
  ];
  const contacts = [{ id: 1, name: 'Anna Jäger', addresses: [ANNA] }, { id: 2, name: 'Bob', addresses: ['bob@example.org'] }];
  const program = keep(await startProgram({ summary: summarySql({ accounts: [{ id: 1, email: 'me@example.org' }], mails, contacts }) }));
  const browser = keep(await launchBrowser());
  const found = [];

  const setup = await openPage(browser, `${program.origin}/index.html#settings`);
  await post(setup, 'ChangeSidebarPassword', { newPassWord: 'open sesame', curPassword: '' });
  check(await post(setup, 'SideBarLockStatus', { sidebarLock: 1 }) === '1', 'the side bar could not be locked');
  await setup.close();

  for (const width of WIDTHS) {
    const page = await openPage(browser, `${program.origin}/extension.html?ver=1.89`, { width, height: 800 });
    await page.getByLabel('Passcode').fill('open sesame');
    await page.getByLabel('Passcode').press('Enter');
    await page.locator('#lock form').waitFor({ state: 'detached' });
    const focus = await page.evaluate(() => {
      const e = document.activeElement;
      return e && e !== document.body && e.closest('#content') ? (e.labels && e.labels[0] ? e.labels[0].textContent : e.tagName) : `${e ? e.tagName : 'nothing'}`;
    });
    if (focus !== 'Correspondent') found.push(`${width} px: unlocked, the focus is on ${focus}`);

    await page.evaluate((text) => window.pvwidget.HandleContextChange(text), `"Anna Jäger" <${ANNA}>`);
    const files = () => page.$$eval('.file .name', (nodes) => nodes.map((n) => n.firstChild.textContent).sort().join(','));
    await waitFor(async () => await files() === 'minutes.odt,plan.pdf', 20000, async () => `${width} px: Anna's files, shown ${await files()}`)
      .catch((e) => found.push(e.message));
    const said = await waitFor(async () => page.locator('#content [aria-live]').first().textContent()
      .then((t) => (/Anna Jäger|No contact|could not/.test(t) ? t : '')), 20000, `${width} px: Anna's contact`);
    if (!/Anna Jäger/.test(said) || /No contact/.test(said)) found.push(`${width} px: "Anna Jäger" <${ANNA}> shows "${said.slice(0, 80)}"`);
    else {
      // The badge of the wrapped subject is as high as the one of a short subject.
      const heights = await page.$$eval('.threads li', (rows) => rows.map((li) => [li.querySelector('.subject').textContent,
        li.querySelector('.badge').getBoundingClientRect().height, li.querySelector('.subject').getBoundingClientRect().height]));
      const long = heights.find(([s]) => s === LONG_SUBJECT);
      const short = heights.find(([s]) => s === 'Plan');
      if (!(long[2] > short[2] * 1.5)) found.push(`${width} px: the long subject did not wrap`);
      else if (long[1] > short[1] + 2) {
        found.push(`${width} px: the badge beside the wrapped subject is ${Math.round(long[1])} px high, beside a short one ${Math.round(short[1])} px`);
      }
    }
    await screenshot(page, `sidebar-corners-${width}`);
    page.clean();
    await page.close();

    const across = await openPage(browser, `${program.origin}/acrosssession.html`, { width });
    await across.waitForLoadState('networkidle');
    if (await across.getByRole('main').count() !== 1) found.push(`${width} px: the across-session page has no main landmark`);
    found.push(...await checkLayout(across, `the across-session page at ${width} px`));
    try {
      across.clean();
    } catch (e) {
      found.push(`${width} px: the across-session page: ${e.message}`);
    }
    await screenshot(across, `across-session-${width}`);
    await across.close();
  }
  check(found.length === 0, found.join('\n'));
  console.log(`unlock, a named address, a wrapped subject and the across-session page at ${WIDTHS.join(', ')} px`);
});

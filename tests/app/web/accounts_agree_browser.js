// The status line and the account's row tell one state at the three
// widths: while the program answers each read of the account list with
// further counts, every state the page takes shows the same figure in both
// places, and no figure in the line beside an account up to date.
'use strict';

const { startProgram, launchBrowser, run, check, waitFor, openPage, screenshot } = require('../../support/browser');

const WIDTHS = [300, 390, 1280];

// The n-th answer of the list: reading, then saving attachments, then done.
function accountAt(n) {
  const base = {
    AccountId: '1', Email: 'me@example.org', ImapErrorMsg: '', ContactErrorMsg: '', IsAllMails: 1, IsDownloadAttchments: 1,
    DownloadSince: 0, MailUpdatedTime: 0, ContactUpdatedTime: 0, MailTotal: 3000, MailProcessed: 0, AttachmentTotal: 3000, AttachmentProcessed: 0,
  };
  if (n < 3) return { ...base, IndexingValue: 10, IndexStatus: 0, MailProcessed: 471 + 129 * n };
  if (n < 5) return { ...base, IndexingValue: 90, IndexStatus: 1, MailProcessed: 3000, AttachmentProcessed: 2900 + 50 * (n - 3) };
  return { ...base, IndexingValue: 100, IndexStatus: 1, MailProcessed: 3000, AttachmentProcessed: 3000 };
}

// In the page: each state of the line's figure and the row, after each change.
function recordStates() {
  window.pvSeen = [];
  new MutationObserver(() => {
    const figure = [...document.querySelectorAll('#status > span:not(.state)')].find((s) => !s.hidden && s.textContent && !/^Last updated/.test(s.textContent));
    const row = document.querySelector('.account .state');
    window.pvSeen.push({ figure: figure ? figure.textContent : '', row: row ? row.textContent : '' });
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
}

run(async (keep) => {
  const program = keep(await startProgram({ summary: '' }));
  const browser = keep(await launchBrowser());
  const found = [];
  for (const width of WIDTHS) {
    const page = await openPage(browser, `${program.origin}/index.html#accounts`, { width });
    let reads = 0;
    await page.route((url) => url.searchParams.get('_action') === 'List', (route) => {
      const body = JSON.stringify([accountAt(reads)]);
      reads += 1;
      return route.fulfill({ contentType: 'application/json', body });
    });
    await page.route((url) => url.searchParams.get('_action') === 'StatusMessage', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ result: { ConnectionStatusMsg: 'Connected', indexingStatus: reads < 5 ? 0 : 1, indexingValue: 0, lastUpdatedTime: 0, upgradeLink: '' }, resultcrc: String(reads) }),
    }));
    // Every answer the page draws comes from the routes.
    reads = 0;
    await page.reload();
    await page.evaluate(recordStates);
    await waitFor(async () => await page.locator('.account .state').textContent().catch(() => '') === 'Up to date', 60000,
      async () => `${width} px: the account up to date after ${reads} reads`);
    const seen = await page.evaluate(() => window.pvSeen);
    const differ = seen.filter((s) => s.row && (/^(Reading|Saving)/.test(s.row) ? s.figure !== s.row : s.figure !== ''));
    for (const s of differ) found.push(`${width} px: the line says "${s.figure}" beside the row's "${s.row}"`);
    if (!seen.some((s) => /^Saving attachments: 2,9\d\d of 3,000 mails$/.test(s.row))) found.push(`${width} px: the saving of attachments was never shown`);
    await screenshot(page, `accounts-agree-${width}`);
    page.clean();
    await page.close();
  }
  check(found.length === 0, [...new Set(found)].join('\n'));
  console.log(`the status line and the account's row told the same counts at ${WIDTHS.join(', ')} px`);
});

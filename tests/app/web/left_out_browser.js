// Mails that the account's rule leaves out are said on the account's
// details, with how many were read and why, at every width: a mailbox of
// nine, three sent by the account itself (no Delivered-To) and one the
// server will not hand out, keeps five, and "0 sent" has its reason
// beside it.
'use strict';

const { startProgram, startScriptedImap, launchBrowser, run, check, waitFor, openPage, screenshot } =
  require('../../support/browser');

const ADDRESS = 'me@example.org';

function mailText(n, delivered) {
  return [
    delivered ? `Delivered-To: ${ADDRESS}` : null,
    delivered ? 'From: Bob <bob@example.org>' : `From: Me <${ADDRESS}>`,
    delivered ? `To: ${ADDRESS}` : 'To: Ann <ann@example.org>',
    `Subject: Mail ${n}`,
    `Date: Mon, ${n} Jun 2026 10:00:00 +0000`,
    `Message-ID: <m${n}@example.org>`,
    '',
    `Body ${n}`,
  ].filter((line) => line !== null).join('\r\n');
}

run(async (keep) => {
  const messages = [];
  for (let n = 1; n <= 9; n += 1) messages.push({ uid: n, text: mailText(n, n <= 5 || n === 9) });
  const imap = keep(await startScriptedImap({
    user: ADDRESS,
    password: 'secret',
    xlist: ['* XLIST (\\HasNoChildren \\AllMail) "/" "[Gmail]/All Mail"'],
    messages,
    refuse_uids: [9],
  }));
  const program = keep(await startProgram({ account: [ADDRESS, 'secret'], endpoints: imap.endpoints }));
  const browser = keep(await launchBrowser());
  const said = [
    'Mails left out',
    '4 of 9 mails read were left out. 3 have no delivery header (Delivered-To), which the mail service adds to each mail it '
      + 'delivers to this mailbox; mail this account sent, drafts and mail copied in from elsewhere have none. Postvane keeps '
      + 'delivered mail only, so mail you sent counts only where a copy was delivered to you: the sent counts, and the contacts '
      + 'you have written to, may show none. 1 the mail server would not send; the log file names it.',
  ];
  for (const width of [1280, 390, 300]) {
    const page = await openPage(browser, `${program.origin}/index.html#accounts`, { width });
    const account = page.locator('.account', { hasText: ADDRESS });
    await waitFor(async () => await account.locator('.state').textContent() === 'Up to date', 60000,
      async () => `the account up to date: ${await account.locator('.state').textContent()}`);
    await page.getByRole('button', { name: `Details of ${ADDRESS}` }).click();
    const facts = account.locator('.diagnostics dl');
    await facts.waitFor();
    const pairs = await facts.evaluate((list) => [...list.children].map((item) => item.textContent));
    const at = pairs.indexOf(said[0]);
    check(at >= 0 && pairs[at + 1] === said[1], `${width}: the details said ${JSON.stringify(pairs)}`);
    check(pairs[pairs.indexOf('Mails') + 1] === '5 received, 0 sent', `${width}: the counts ${JSON.stringify(pairs)}`);
    // The newest mails were left out: the newest and oldest kept are still found.
    for (const [label, subject] of [['Oldest mail read', 'Mail 1'], ['Latest mail read', 'Mail 5']]) {
      const shown = pairs[pairs.indexOf(label) + 1];
      check(shown.startsWith(`${subject} — bob@example.org`), `${width}: ${label}: ${shown}`);
    }
    // The words wrap within the page: nothing to scroll sideways.
    check(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      `${width}: the page scrolls sideways`);
    await account.locator('.diagnostics').scrollIntoViewIfNeeded();
    await screenshot(page, `left_out_${width}`);
    page.clean();
    await page.close();
  }
  console.log('the mails left out, and why, said on the account\'s details at 1280, 390 and 300 px');
});

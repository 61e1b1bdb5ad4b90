// "Mails over time" as a reader takes it: each year's count at the middle
// of its year, the axis over the contact's mails and not on to today, and a
// line instead of an empty chart for a contact without mail; on the main
// page at a phone's and a desktop's width and in the side bar.
'use strict';

const { startProgram, launchBrowser, run, check, waitFor, openPage, screenshot, summarySql } =
  require('../../support/browser');

// Days before now of a local noon.
const daysAgo = (y, m, d) => (Date.now() - new Date(y, m - 1, d, 12).getTime()) / 86400000;

run(async (keep) => {
  const dates = [[2008, 3, 10], [2009, 2, 1], [2009, 3, 5], [2009, 4, 9], [2009, 5, 2], [2009, 6, 20], [2009, 8, 8],
    [2009, 10, 1], [2009, 11, 30], [2010, 10, 1]];
  // Newest first, as the fixture takes them.
  const mails = dates.map(([y, m, d], i) => ({ id: i + 1, address: 'ann@example.org', subject: `Note ${i + 1}`, daysAgo: daysAgo(y, m, d), sent: i === 9 }))
    .reverse();
  const contacts = [
    { id: 1, name: 'Ann Archive', addresses: ['ann@example.org'] },
    { id: 2, name: 'Zed Quiet', addresses: ['zed@example.org'] },
  ];
  const program = keep(await startProgram({ summary: summarySql({ accounts: [{ id: 1, email: 'me@example.org' }], mails, contacts }) }));
  const browser = keep(await launchBrowser());

  // Ann's trend as the program answers it, laid out by the chart.
  const page = await openPage(browser, `${program.origin}/index.html#contacts`, { width: 1280 });
  const series = await page.evaluate(async () => {
    const [{ readJson }, { trendSeries }] = await Promise.all([import('/js/api.js'), import('/js/chart.js')]);
    const answer = await readJson('ShowAll', 'ContactDetails', { contactid: 1, mailPageNo: 1, mailsPerPage: 10 });
    const s = trendSeries(answer.result.data.contactDetails.trendDetails);
    const local = (t) => { const d = new Date(t * 1000); return [d.getFullYear(), d.getMonth() + 1, d.getDate()]; };
    // A year's middle is the 2nd of July, give or take a clock change's hour.
    const middle = (t) => { const [y, m, d] = local(t); return [y, m === 7 && d >= 1 && d <= 3 ? 'middle' : `${m}-${d}`]; };
    return { times: s.times.map(middle), received: s.received, sent: s.sent, range: s.range.map(local), group: s.group.name };
  });
  const expected = {
    times: [[2008, 'middle'], [2009, 'middle'], [2010, 'middle']], received: [1, 8, 0], sent: [0, 0, 1],
    range: [[2008, 1, 1], [2011, 1, 1]], group: 'year',
  };
  check(JSON.stringify(series) === JSON.stringify(expected), `Ann's trend: ${JSON.stringify(series)}, wanted ${JSON.stringify(expected)}`);
  await page.close();

  const shown = [];
  for (const [address, width] of [['index.html#contacts', 390], ['index.html#contacts', 1280], ['extension.html', 300]]) {
    const view = await openPage(browser, `${program.origin}/${address}`, { width });
    for (const [name, mail] of [['Ann Archive', 'ann@example.org'], ['Zed Quiet', 'zed@example.org']]) {
      if (address === 'extension.html') await view.evaluate((a) => window.pvwidget.HandleContextChange(`"${a}"`), mail);
      else {
        const back = view.getByRole('button', { name: 'Back to the contacts' });
        if (await back.isVisible()) await back.click();
        await view.getByRole('button', { name: new RegExp(`^${name}`) }).click();
      }
      await waitFor(async () => (await view.textContent('.contact-name').catch(() => '')) === name, 10000, `${width} px: ${name} shown`);
      const trend = view.locator('.trend');
      if (name === 'Zed Quiet') {
        await waitFor(async () => await trend.textContent() === 'No mails with this contact yet', 10000,
          async () => `${width} px: Zed's trend says ${await trend.textContent()}`);
        const height = await trend.evaluate((t) => t.getBoundingClientRect().height);
        check(height < 80 && await trend.locator('canvas').count() === 0, `${width} px: Zed's empty trend is ${height} px high`);
      } else {
        await trend.locator('canvas').first().waitFor();
      }
      await screenshot(view, `trend-${name.split(' ')[0].toLowerCase()}-${width}`);
    }
    view.clean();
    await view.close();
    shown.push(width);
  }
  console.log(`a contact's trend at the middle of its years over its own span; none said as such at ${shown.join(', ')} px`);
});

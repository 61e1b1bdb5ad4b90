// The count axis of "Mails over time" as drawn, at the side bar's, a
// phone's and a desktop's width: it starts at 0 under the filled area, also
// for a contact whose every year holds hundreds of mails, and its ticks are
// whole numbers of mails.
'use strict';

const { startProgram, launchBrowser, run, check, waitFor, openPage, screenshot, summarySql } =
  require('../../support/browser');

// Days before now of a local noon.
const daysAgo = (y, m, d) => (Date.now() - new Date(y, m - 1, d, 12).getTime()) / 86400000;

// In the page, before its scripts: every chart drawn is kept in
// window.pvCharts (the library is loaded on first use).
function keepCharts() {
  let library;
  window.pvCharts = [];
  Object.defineProperty(window, 'uPlot', {
    configurable: true,
    get: () => library,
    set: (value) => {
      library = new Proxy(value, {
        construct(target, args) {
          const chart = Reflect.construct(target, args);
          window.pvCharts.push(chart);
          return chart;
        },
      });
    },
  });
}

run(async (keep) => {
  // Mia: between 390 and 550 mails received and as many sent in each of
  // nine years; Ann: 3, 10 and 2 received and one sent.
  const mails = [];
  const add = (address, count, year, sent) => {
    for (let k = 0; k < count; k++) {
      mails.push({ id: mails.length + 1, address, subject: `Note ${k}`, sent, daysAgo: daysAgo(year, 1 + (k % 12), 1 + (k % 28)) });
    }
  };
  [450, 390, 520, 550, 480, 410, 430, 500, 470].forEach((count, i) => {
    add('mia@example.org', count, 2015 + i, false);
    add('mia@example.org', 940 - count, 2015 + i, true);
  });
  [[3, 2008], [10, 2009], [2, 2010]].forEach(([count, year]) => add('ann@example.org', count, year, false));
  add('ann@example.org', 1, 2010, true);
  // Newest first, as the fixture takes them.
  mails.sort((a, b) => a.daysAgo - b.daysAgo);
  const contacts = [{ id: 1, name: 'Mia Many', addresses: ['mia@example.org'] }, { id: 2, name: 'Ann Few', addresses: ['ann@example.org'] }];
  const sql = `BEGIN;\n${summarySql({ accounts: [{ id: 1, email: 'me@example.org' }], mails, contacts })}\nCOMMIT;`;
  const program = keep(await startProgram({ summary: sql }));
  const browser = keep(await launchBrowser());

  const found = [];
  for (const [address, width] of [['extension.html', 300], ['index.html#contacts', 390], ['index.html#contacts', 1280]]) {
    const page = await openPage(browser, `${program.origin}/${address}`, { width, init: [keepCharts] });
    for (const [name, mail, largest] of [['Mia Many', 'mia@example.org', 550], ['Ann Few', 'ann@example.org', 10]]) {
      const drawn = await page.evaluate(() => window.pvCharts.length);
      if (address === 'extension.html') await page.evaluate((a) => window.pvwidget.HandleContextChange(`"${a}"`), mail);
      else {
        const back = page.getByRole('button', { name: 'Back to the contacts' });
        if (await back.isVisible()) await back.click();
        await page.getByRole('button', { name: new RegExp(`^${name}`) }).click();
      }
      await waitFor(() => page.evaluate((n) => window.pvCharts.length > n, drawn), 20000, `${width} px: ${name}'s chart`);
      const axis = await page.evaluate(() => {
        const chart = window.pvCharts[window.pvCharts.length - 1];
        return { min: chart.scales.y.min, max: chart.scales.y.max, ticks: chart.axes[1]._splits, labels: chart.axes[1]._values };
      });
      const where = `${width} px, ${name}`;
      if (axis.min !== 0) found.push(`${where}: the count axis starts at ${axis.min}`);
      if (!(axis.max >= largest)) found.push(`${where}: the count axis ends at ${axis.max}, below ${largest}`);
      const broken = axis.ticks.filter((t) => !Number.isInteger(t));
      if (broken.length || axis.ticks.length < 2) found.push(`${where}: the ticks are ${axis.ticks.join(', ')}`);
      await screenshot(page, `trend-axis-${name.split(' ')[0].toLowerCase()}-${width}`);
    }
    page.clean();
    await page.close();
  }
  check(found.length === 0, found.join('\n'));
  console.log('the count axis starts at 0 with whole-number ticks at 300, 390 and 1280 px');
});

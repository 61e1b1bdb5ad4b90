// The mail trend of a contact as a chart. The chart library is loaded on
// first use, from the program like every other script.

let library = null;

function loadLibrary() {
  if (window.uPlot) return Promise.resolve(window.uPlot);
  if (!library) {
    library = new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = 'lib/uPlot.iife.min.js';
      script.onload = () => resolve(window.uPlot);
      script.onerror = () => {
        library = null;
        reject(new Error('The chart could not be loaded.'));
      };
      document.head.append(script);
    });
  }
  return library;
}

// The program's groupings: the word for one bucket and the bucket a local
// date falls in, as the program names it (weeks begin on Monday, and the
// new year cuts a week in two).
const GROUPS = {
  7: { name: 'day', key: (d) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}` },
  4: {
    name: 'week',
    key: (d) => {
      const day = Math.round((new Date(d.getFullYear(), d.getMonth(), d.getDate()) - new Date(d.getFullYear(), 0, 1)) / 86400000);
      return `${d.getFullYear()}-${Math.floor((day + 7 - ((d.getDay() + 6) % 7)) / 7)}`;
    },
  },
  3: { name: 'month', key: (d) => `${d.getFullYear()}-${d.getMonth()}` },
  1: { name: 'year', key: (d) => `${d.getFullYear()}` },
};

// The local midnights (in seconds) at which `count` buckets of `group`
// begin, from the one holding `first` (seconds), and the end of the last.
function bucketStarts(first, count, group) {
  const starts = [];
  // Noon: clear of the hours a clock change skips or repeats.
  const day = new Date(first * 1000);
  day.setHours(12, 0, 0, 0);
  // Back to the first day of the first mail's bucket.
  const firstKey = group.key(day);
  for (let i = 0; i < 370; i += 1) {
    day.setDate(day.getDate() - 1);
    if (group.key(day) !== firstKey) break;
  }
  day.setDate(day.getDate() + 1);
  let last = null;
  for (let i = 0; starts.length <= count && i < (count + 1) * 370; i += 1) {
    const key = group.key(day);
    if (key !== last) {
      last = key;
      starts.push(new Date(day.getFullYear(), day.getMonth(), day.getDate()).getTime() / 1000);
    }
    day.setDate(day.getDate() + 1);
  }
  return starts;
}

// The buckets of the program's trend, oldest first from the bucket of the
// contact's first mail, each at the middle of its period; `range` spans the
// buckets from the first to the last that hold a mail. No times when
// there is no mail.
export function trendSeries(trend) {
  const received = (trend.RecvTrend || []).map(Number);
  const sent = (trend.SentTrend || []).map(Number);
  const group = GROUPS[trend.GroupType] || GROUPS[7];
  const count = Math.max(received.length, sent.length);
  const value = (values, i) => values[i] || 0;
  let lastMail = -1;
  for (let i = 0; i < count; i += 1) if (value(received, i) + value(sent, i) > 0) lastMail = i;
  const firsts = [trend.RecvTrendStartTime, trend.SentTrendStartTime].map(Number).filter((t) => t > 0);
  const starts = lastMail >= 0 && firsts.length ? bucketStarts(Math.min(...firsts), count, group) : [];
  if (starts.length < count + 1) return { times: [], received: [], sent: [], group, range: null };
  const shown = Array.from({ length: lastMail + 1 }, (_, i) => i);
  return {
    times: shown.map((i) => (starts[i] + starts[i + 1]) / 2),
    received: shown.map((i) => value(received, i)),
    sent: shown.map((i) => value(sent, i)),
    group,
    range: [starts[0], starts[lastMail + 1]],
  };
}

// Counts are whole: the axis steps by whole numbers only.
const COUNT_STEPS = [1, 2, 5].flatMap((n) => Array.from({ length: 8 }, (_, power) => n * 10 ** power)).sort((a, b) => a - b);

// The count axis from 0, so that the filled area shows each count in
// proportion, up to a whole number a little above the largest count.
export function countRange(largest) {
  const top = Math.max(1, largest) * 1.05;
  const step = Math.max(1, 10 ** (Math.floor(Math.log10(top)) - 1));
  return [0, Math.ceil(top / step) * step];
}

// Draws into `target` (emptied first); resolves once drawn. A contact
// without mail gets a line saying so instead.
export async function drawTrend(target, trend) {
  target.replaceChildren();
  const series = trendSeries(trend);
  target.classList.toggle('none', series.times.length === 0);
  if (series.times.length === 0) {
    target.removeAttribute('role');
    target.removeAttribute('aria-label');
    const line = document.createElement('p');
    line.className = 'empty';
    line.textContent = 'No mails with this contact yet';
    target.append(line);
    return null;
  }
  const uPlot = await loadLibrary();
  const sum = (values) => values.reduce((a, b) => a + b, 0);
  target.setAttribute('role', 'img');
  target.setAttribute('aria-label',
    `Mails per ${series.group.name}: ${sum(series.received)} received and ${sum(series.sent)} sent.`);
  const width = Math.max(240, Math.floor(target.getBoundingClientRect().width) || 480);
  return new uPlot({
    width,
    height: 200,
    scales: {
      x: { time: true, range: () => series.range },
      y: { range: () => countRange(Math.max(...series.received, ...series.sent)) },
    },
    legend: { live: false },
    axes: [{}, { label: 'Mails', size: 50, incrs: COUNT_STEPS, values: (u, ticks) => ticks.map((t) => t.toLocaleString()) }],
    series: [
      {},
      { label: 'Received', stroke: '#1f5fa8', fill: 'rgba(31, 95, 168, 0.12)', width: 2, points: { show: true } },
      { label: 'Sent', stroke: '#d06b00', width: 2, points: { show: true } },
    ],
  }, [series.times, series.received, series.sent], target);
}

// Polling. The program fingerprints every list and status answer
// ("resultcrc"); sent back as "crc", it lets the program answer that
// nothing changed, so an unchanged list is never fetched again.
import { read, parse } from './api.js';

const STATUS_EVERY = 3000;
const LIST_EVERY = 5000;

// `run` now and every `every` ms after each run ended; returns a stop,
// whose now() runs it at once (or right after the run under way) and
// resolves when that run ended.
function repeat(run, every) {
  let timer = 0;
  let stopped = false;
  let running = null;
  let again = null;
  const tick = async () => {
    clearTimeout(timer);
    try {
      await run();
    } catch (e) {
      // The next tick tries again; the views show their own failures.
    }
    if (!stopped) timer = setTimeout(start, every);
  };
  function start() {
    running = tick().finally(() => { running = null; });
    return running;
  }
  start();
  const stop = () => {
    stopped = true;
    clearTimeout(timer);
  };
  stop.now = () => {
    if (stopped) return Promise.resolve();
    if (!running) return start();
    if (!again) again = running.then(() => { again = null; return start(); });
    return again;
  };
  return stop;
}

// Calls onStatus(result) with each changed StatusMessage result,
// onSame() at a poll that found it unchanged, and onFailure(error) when the
// program cannot be reached; returns a stop (with now(), as repeat's).
export function pollStatus(onStatus, onFailure, onSame = () => {}) {
  let crc = '';
  return repeat(async () => {
    try {
      const answer = parse(await read('ShowAll', 'StatusMessage', { crc }));
      if (answer === null) {
        await onSame();
        return;
      }
      crc = String(answer.resultcrc);
      await onStatus(answer.result);
    } catch (e) {
      crc = '';
      onFailure(e);
    }
  }, STATUS_EVERY);
}

// Watches one list: `current()` gives { params, crc, total } of what the
// page shows (null while nothing is shown; total where the list counts its
// rows); `reload()` runs when CheckStatus says the list would now read
// differently or counts another total. The fingerprint covers the page's
// rows only: files read into later pages change the count alone.
export function watchList(type, current, reload) {
  return repeat(async () => {
    const shown = current();
    if (!shown || shown.crc === undefined) return;
    const answer = parse(await read('ShowAll', 'CheckStatus', { ...shown.params, type, crc: shown.crc }));
    if (!answer || current() !== shown) return;
    const recounted = shown.total !== undefined && Number(answer.totalRows) !== shown.total;
    if (Number(answer.status) === 1 || recounted) await reload();
  }, LIST_EVERY);
}

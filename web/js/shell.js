// What every full page shares: the alert line, the status line with the
// indexing progress, and the program's version in the footer.
import { el, clear, breakable, formatTime, safeLink } from './dom.js';
import { change, readJson } from './api.js';
import { pollStatus } from './poll.js';
import { accountProgress, accountState, silenceText, silentAccounts } from './accounts.js';
import { firstWords } from './failure.js';

const alertBox = () => document.getElementById('alert');

// An alert that says the program does not answer is "down": it goes once
// the program answers again.
export function showError(error) {
  const message = error && error.message ? error.message : String(error);
  showAlert(message, false, error && error.unreachable ? 'down' : '');
}

// `kind` names what the note speaks of, for hideAlert(kind) once that
// changed.
export function showNote(message, kind = '') {
  showAlert(message, true, kind);
}

function showAlert(message, good, kind) {
  const box = alertBox();
  if (!box) return;
  box.classList.toggle('note', good);
  box.dataset.kind = kind;
  clear(box, el('span', { text: message }),
    el('button', { type: 'button', text: 'Dismiss', onclick: () => { box.hidden = true; } }));
  box.hidden = false;
}

// Hides the alert; with `kind`, only an alert of that kind.
export function hideAlert(kind) {
  const box = alertBox();
  if (box && (kind === undefined || box.dataset.kind === kind)) box.hidden = true;
}

// Runs `work`; a failure shows in the alert line. Resolves to work's value
// or undefined.
export async function guarded(work) {
  try {
    return await work();
  } catch (e) {
    showError(e);
    return undefined;
  }
}

// The accounts' one figure of progress, from the counts each account
// shows: "Reading mail: 1,200 of 2,000 mails" over all accounts still read.
// An account whose mail could not be read before it was counted has no
// figure: its error says what there is to say.
export function overallProgress(accounts) {
  const busy = accounts.map((a) => [accountProgress(a), accountState(a)])
    .filter(([p, state]) => !p.done && !(state.mail && p.total === 0)).map(([p]) => p);
  if (busy.length === 0) return null;
  const read = busy.reduce((sum, p) => sum + p.read, 0);
  const total = busy.reduce((sum, p) => sum + p.total, 0);
  if (busy.length === 1) return busy[0];
  return { read, total, text: `Reading ${busy.length} accounts: ${read.toLocaleString()} of ${total.toLocaleString()} mails` };
}

// The one rewrite of the search index after an update, while it runs.
function searchIndexProgress(status) {
  const total = Number(status.searchIndexTotal);
  if (!(total > 0)) return null;
  const read = Number(status.searchIndexDone) || 0;
  return { read, total, text: `Preparing search in every language: ${read.toLocaleString()} of ${total.toLocaleString()} entries` };
}

// The top line for a failed account, { text, account }: its address and the
// first words of what went wrong, a mail problem before a contacts problem;
// null when no account reports one.
export function failureLine(accounts) {
  const failed = (accounts || []).map((a) => [a, accountState(a)]).filter(([, state]) => state.bad);
  const [account, state] = failed.find(([, s]) => s.mail) || failed[0] || [];
  return account ? { text: `${account.Email}: ${firstWords(state.text, 9)}`, account: account.AccountId } : null;
}

// What the status line says, { text, failed, account }, from the status and
// the account list (null when it could not be read). The status names an
// error of any account alike; the list tells which and whether it is one.
export function statusLine(status, list) {
  const message = status.ConnectionStatusMsg || '';
  // The status speaks for the accounts the pages show (one, or all).
  const line = list && message.startsWith('Error') ? failureLine(list) : null;
  if (line) return { ...line, failed: true };
  if (message.startsWith('Error') && (!list || message !== ACCOUNT_ERROR)) {
    return { text: message.replace(/^Error:?\s*/, '') || 'Something went wrong with an account.', failed: true };
  }
  if (list && list.length === 0) return { text: 'No account yet', failed: false };
  const silent = Object.entries(silentAccounts(status));
  if (silent.length > 0) {
    const [id, seconds] = silent[0];
    const account = list && list.length > 1 ? list.find((a) => String(a.AccountId) === id) : null;
    return { text: `${account ? `${account.Email}: ` : ''}${silenceText(seconds)}`, failed: true, account: Number(id) };
  }
  const connecting = list ? list.some((a) => /^connecting\.\.\.$/i.test(a.ImapErrorMsg || '')) : /^connecting/i.test(message);
  return { text: connecting ? 'Connecting…' : 'Connected', failed: false };
}
const ACCOUNT_ERROR = 'Error: Click for details';

// The status line: connection state, progress while indexing, the time of
// the last update and, when there is one, the link to a newer version.
// `onDetails(accountId)` runs when the user asks what an error is about.
// While the program does not answer, the line says only that. The line is
// drawn anew at every poll: the status stays the same while the accounts'
// errors change under it. Views that show the accounts draw from the same
// answer (onList).
export function startStatusLine(container, onDetails) {
  const text = el('span', { class: 'state' });
  const progress = el('progress', { max: 1, value: 0, hidden: true, 'aria-label': 'Indexing progress' });
  const figure = el('span', { hidden: true });
  const updated = el('span');
  const upgrade = el('a', { hidden: true, text: 'A newer version of Postvane is available', rel: 'noopener' });
  let failedAccount = 0;
  const details = el('button', { type: 'button', hidden: true, text: 'Show details', onclick: () => onDetails(failedAccount) });
  const retry = el('button', {
    type: 'button', hidden: true, text: 'Try again',
    onclick: () => guarded(() => change('ShowAll', 'Retry')),
  });
  clear(container, text, progress, figure, updated, upgrade, details, retry);

  const listeners = [];
  const listListeners = [];
  // The account list answers for the line's account names and counts; an
  // older answer never overwrites a newer one.
  let asked = 0;
  let last = null;
  async function draw(status) {
    asked += 1;
    const mine = asked;
    const answer = await readJson('ConnectionMgr', 'List').catch(() => null);
    if (mine !== asked || status !== last) return;
    const list = Array.isArray(answer) ? answer : null;
    const line = statusLine(status, list);
    clear(text, breakable(line.text));
    text.classList.toggle('error', line.failed);
    failedAccount = line.account || 0;
    details.hidden = !line.failed;
    retry.hidden = !line.failed;
    const shown = (Number(status.indexingStatus) === 0 && list ? overallProgress(list) : null) || searchIndexProgress(status);
    progress.hidden = !shown;
    figure.hidden = !shown;
    if (shown) {
      progress.max = shown.total || 1;
      progress.value = shown.read;
      figure.textContent = shown.text;
    }
    const when = formatTime(status.lastUpdatedTime);
    updated.textContent = when ? `Last updated ${when}` : '';
    updated.hidden = false;
    const link = status.upgradeLink ? safeLink(status.upgradeLink) : null;
    upgrade.hidden = !link;
    if (link) upgrade.href = link;
    // In the same turn: the page never shows two answers side by side.
    if (list) for (const listener of listListeners) listener(list);
  }
  const stop = pollStatus((status) => {
    hideAlert('down');
    last = status;
    for (const listener of listeners) listener(status);
    return draw(status);
  }, (error) => {
    last = null;
    asked += 1;
    text.textContent = error.message;
    text.classList.add('error');
    for (const item of [progress, figure, updated, upgrade, details, retry]) item.hidden = true;
  }, () => (last ? draw(last) : null));
  // onList(listener): the account list the line was drawn from, at each
  // poll; refresh(): polls at once, resolving once the line is drawn.
  return {
    stop, onStatus: (listener) => listeners.push(listener), onList: (listener) => listListeners.push(listener), refresh: stop.now,
  };
}

export async function showVersion() {
  const target = document.getElementById('version');
  if (!target) return;
  try {
    const answer = await readJson('VersionMgr', 'GetVersion');
    if (answer) target.textContent = `${answer.version} (${answer.builddate})`;
  } catch (e) {
    // The version is a nicety; the pages work without it.
  }
}

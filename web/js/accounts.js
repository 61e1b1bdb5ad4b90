// Mail accounts: the list with each account's progress and state, the form
// that adds or changes one (tested before it is saved), removal, the
// per-account diagnostics and the statistics over all accounts.
import { el, clear, replaceKeepingFocus, field, checkbox, breakable, formatTime, displayText } from './dom.js';
import { ApiError, change, read, parse } from './api.js';
import { contactsProblem, explain } from './failure.js';

function dateToMs(value) {
  // The date input's day, at local midnight.
  const [y, m, d] = value.split('-').map(Number);
  return new Date(y, m - 1, d).getTime();
}

function msToDate(ms) {
  const date = new Date(Number(ms));
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

const connecting = (text) => String(text || '').toLowerCase() === 'connecting...';
// The program's note while it reads again a folder the server rebuilt.
const rebuilt = (text) => /^The mail server rebuilt its folder/.test(String(text || ''));
const removedKind = (email) => `removed ${email}`;

// How far an account is read, as counts of mails: { done, read, total,
// text }. The mails are read first, then their attachments saved; the
// figure is the step that runs now.
export function accountProgress(account) {
  if (Number(account.IndexingValue) >= 100) return { done: true, read: 1, total: 1, text: 'Up to date' };
  const saving = Number(account.IndexStatus) === 1;
  const read = Number(saving ? account.AttachmentProcessed : account.MailProcessed) || 0;
  const total = Number(saving ? account.AttachmentTotal : account.MailTotal) || 0;
  const counts = `${read.toLocaleString()} of ${total.toLocaleString()} mails`;
  let text = saving ? `Saving attachments: ${counts}` : `Reading mail: ${counts}`;
  if (total === 0) text = 'Counting the mails…';
  return { done: false, read: Math.min(read, total), total, text };
}

// The state of one account in words; `bad` when it reports an error, whose
// explanation then comes first and the library's words after it as detail;
// `mail` when that error is the mail's, which comes before the contacts'.
// `note`: a contacts service that cannot be reached, said beside the rest.
export function accountState(account) {
  const mail = account.ImapErrorMsg || '';
  const contacts = contactsProblem(account.ContactErrorMsg);
  const note = rebuilt(mail) ? mail : contacts && contacts.quiet ? contacts.text : '';
  // The disk's fault comes first: no mail is kept until it is mended.
  if (account.StorageErrorMsg) return { text: account.StorageErrorMsg, detail: '', bad: true, mail: true, kind: 'storage', note };
  if (mail && !connecting(mail) && !rebuilt(mail)) {
    const why = explain(mail);
    return { text: why.text, detail: why.detail, bad: true, mail: true, kind: why.kind, note };
  }
  if (contacts && !contacts.quiet) return { text: contacts.text, detail: '', bad: true, kind: 'contacts' };
  if (connecting(mail) || connecting(account.ContactErrorMsg)) return { text: 'Connecting…', bad: false, note };
  return { text: accountProgress(account).text, bad: false, note };
}

// What the account and the status line say of a mail server that has left
// a connection waiting without a byte for `seconds`.
export const silenceText = (seconds) => `The mail server has not answered for ${Number(seconds).toLocaleString()} s`;

// { accountid: seconds } of the status's "mailSilence" (absent: none).
export function silentAccounts(status) {
  const silent = {};
  for (const item of (status && Array.isArray(status.mailSilence) ? status.mailSilence : [])) {
    silent[String(item.accountid)] = Number(item.seconds) || 0;
  }
  return silent;
}

// The account form: adds an account, or changes `account` when given.
function accountForm(account, { onSaved, onCancel }) {
  const editing = Boolean(account);
  const email = field('Mail address', el('input', { type: 'text', inputmode: 'email', autocomplete: 'username', required: true, value: editing ? account.Email : '' }));
  const password = field('Password', el('input', { type: 'password', autocomplete: 'current-password', required: !editing, disabled: editing }));
  const newPassword = editing ? checkbox('Change the password') : null;
  const allMail = el('input', { type: 'radio', name: 'period', value: 'all', checked: !editing || Number(account.IsAllMails) === 1 });
  const sinceChoice = el('input', { type: 'radio', name: 'period', value: 'since', checked: editing && Number(account.IsAllMails) !== 1 });
  const since = field('Mail since', el('input', {
    type: 'date', value: editing && Number(account.DownloadSince) > 0 ? msToDate(account.DownloadSince) : msToDate(Date.now() - 365 * 86400000),
  }));
  const attachments = checkbox('Save attachments', !editing || Number(account.IsDownloadAttchments) === 1);
  const period = el('fieldset', {}, el('legend', { text: 'Which mail to index' }),
    field('All mail', allMail, { inline: true }).row,
    field('Only mail since a date', sinceChoice, { inline: true }).row, since.row);
  const result = el('p', { class: 'result', 'aria-live': 'polite' });
  const testButton = el('button', { type: 'button', text: 'Test connection' });
  const form = el('form', { class: 'panel account-form', novalidate: true, 'aria-label': editing ? `Change ${account.Email}` : 'Add an account' },
    el('h3', { text: editing ? `Change ${account.Email}` : 'Add an account' }),
    email.row, newPassword ? newPassword.row : null, password.row, period, attachments.row,
    el('div', { class: 'actions' }, testButton,
      el('button', { type: 'submit', class: 'primary', text: editing ? 'Save changes' : 'Add account' }),
      el('button', { type: 'button', text: 'Cancel', onclick: onCancel })),
    result);
  // A test's answer speaks of what was tested, not of what is typed since.
  form.addEventListener('input', () => clear(result));
  const syncSince = () => { since.input.disabled = allMail.checked; };
  allMail.addEventListener('change', syncSince);
  sinceChoice.addEventListener('change', syncSince);
  syncSince();
  if (newPassword) {
    newPassword.input.addEventListener('change', () => {
      password.input.disabled = !newPassword.input.checked;
      password.input.required = newPassword.input.checked;
    });
  }

  // The answer may come below the window's edge when the list above grew.
  const say = (text, good, detail) => {
    clear(result, text, detail ? el('span', { class: 'detail', text: `The mail library said: ${detail}` }) : null);
    result.className = `result ${good ? 'ok' : 'bad'}`;
    result.scrollIntoView({ block: 'nearest' });
  };
  const passwordGiven = () => !editing || newPassword.input.checked;

  function values() {
    const address = email.input.value.trim();
    if (!address) throw new ApiError('Enter the mail address.');
    if (passwordGiven() && !password.input.value) throw new ApiError('Enter the password.');
    if (sinceChoice.checked && !since.input.value) throw new ApiError('Choose the date to index mail from.');
    return {
      email: address,
      password: passwordGiven() ? password.input.value : '',
      isAllMails: allMail.checked ? 1 : 0,
      isDownloadAttachments: attachments.input.checked ? 1 : 0,
      downloadSince: sinceChoice.checked ? dateToMs(since.input.value) : 0,
    };
  }

  testButton.addEventListener('click', async () => {
    testButton.disabled = true;
    say('Testing…', true);
    try {
      const given = values();
      // A POST: the password stays out of addresses and histories.
      const answer = parse(await change('ConnectionMgr', 'TestConnection', {
        email: given.email, password: given.password,
        editaccount: editing ? 1 : 0, editpassword: passwordGiven() ? 1 : 0, accountid: editing ? account.AccountId : 0,
      }));
      const status = Number(answer && answer.TestStatus);
      const message = (answer && answer.TestStatusMsg) || '';
      const contacts = status === -1 ? contactsProblem(message) : null;
      if (status === 1) say('Connected: mail and contacts both answer.', true);
      else if (contacts && contacts.quiet) say(`Connected: the mail answers. ${contacts.text}`, true);
      else if (status === -1) say(`The mail answers, but the contacts service refused: ${message}`, false);
      else if (!message) say('The mail server did not answer.', false);
      else {
        const why = explain(message);
        say(why.text, false, why.detail);
      }
    } catch (e) {
      say(e.message, false);
    } finally {
      testButton.disabled = false;
    }
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      const given = values();
      const answer = editing
        ? await change('ConnectionMgr', 'Edit', { ...given, oldEmailAccountId: account.AccountId, editpassword: passwordGiven() ? 1 : 0 })
        : await change('ConnectionMgr', 'Add', given);
      if (!(Number(answer.trim()) > 0)) {
        // "0", and when the request itself was at fault the reason on the next line.
        const reason = answer.split('\n').slice(1).join(' ').trim();
        const failed = editing ? 'The account could not be changed.' : 'The account could not be added.';
        throw new ApiError(reason ? `${failed} ${reason}` : failed);
      }
      onSaved(Number(answer.trim()));
    } catch (e) {
      say(e.message, false);
    }
  });
  return form;
}

// The program gives time 0 and no subject while no mail was read, and no
// mail at all when the database could not be read.
function mailLine(label, mail, unread) {
  const when = formatTime(mail && mail.Recvtime);
  const none = !mail || (!mail.Subject && !when);
  const text = unread ? UNREAD : none ? 'None read yet' : `${mail.Subject || '(no subject)'} — ${mail.FromOrTo || ''} ${when}`.trim();
  return [el('dt', { text: label }), el('dd', { text })];
}
const UNREAD = 'Could not be read from the database';

// Mails that were read but are not kept, and why, in words; empty when none.
function leftOutText(d) {
  const left = d.LeftOutMailCount || {};
  const undelivered = Number(left.NoDeliveredTo) || 0;
  const refused = Number(left.Refused) || 0;
  if (!undelivered && !refused) return '';
  const n = (count) => count.toLocaleString();
  const read = Number(d.ReadMailCount) || 0;
  const words = [`${n(undelivered + refused)} of ${n(read)} ${read === 1 ? 'mail' : 'mails'} read ${undelivered + refused === 1 ? 'was' : 'were'} left out.`];
  if (undelivered) {
    words.push(`${n(undelivered)} ${undelivered === 1 ? 'has' : 'have'} no delivery header (Delivered-To), which the mail service adds to each mail it delivers to this mailbox;`
      + ' mail this account sent, drafts and mail copied in from elsewhere have none. Postvane keeps delivered mail only,'
      + ' so mail you sent counts only where a copy was delivered to you: the sent counts, and the contacts you have written to, may show none.');
  }
  if (refused) words.push(`${n(refused)} the mail server would not send; the log file names ${refused === 1 ? 'it' : 'them'}.`);
  return words.join(' ');
}

function diagnostics(d) {
  const mails = d.MailCount || {};
  const files = d.AttachmentCount || {};
  const list = el('dl', { class: 'facts' });
  const add = (label, value) => { if (value) list.append(el('dt', { text: label }), el('dd', {}, breakable(value))); };
  // The counts are missing when the database could not be read.
  const unread = !d.MailCount;
  add('Disk', d.StorageErrorMsg);
  add('Mail', d.ImapErrorMsg || (d.StorageErrorMsg ? 'Not saved until the disk is mended' : 'No problem reported'));
  add('Contacts', d.ContactErrorMsg || 'No problem reported');
  add('Mail last read', formatTime(d.MailUpdatedTime) || 'not yet');
  add('Contacts last read', formatTime(d.ContactUpdatedTime) || 'not yet');
  add('Mails', unread ? UNREAD : `${mails.InboxMailCount || 0} received, ${mails.SentMailCount || 0} sent`);
  if (!unread) add('Mails left out', leftOutText(d));
  add('Attachments', unread ? UNREAD : `${files.InboxAttachmentCount || 0} received, ${files.SentAttachmentCount || 0} sent`);
  list.append(...mailLine('Oldest mail read', d.OldestMail, unread), ...mailLine('Latest mail read', d.LatestMail, unread));
  add('Log file', d.LogFilePath);
  // One outcome, that of the last click.
  const opened = el('span', { class: 'result', role: 'status' });
  return el('div', { class: 'diagnostics' }, el('h4', { text: `Details of ${d.accountemail}`, tabindex: -1 }), list,
    el('div', { class: 'actions' }, el('button', {
      type: 'button', text: 'Open the log file',
      onclick: async () => {
        opened.textContent = '';
        const answer = (await change('ShowLog', 'Open').catch(() => '0')).trim();
        opened.className = `result ${answer === '1' ? 'ok' : 'bad'}`;
        opened.textContent = answer === '1' ? 'Opened.' : 'The log file could not be opened.';
      },
    }), opened));
}

function statisticsTable(rows) {
  const head = ['Mails received', 'Mails sent', 'Attachments received', 'Attachments sent'];
  const cells = (r) => [(r.MailCount || {}).InboxMailCount, (r.MailCount || {}).SentMailCount,
    (r.AttachmentCount || {}).InboxAttachmentCount, (r.AttachmentCount || {}).SentAttachmentCount];
  return el('div', { class: 'table-wrap' }, el('table', { class: 'stats' },
    el('caption', { class: 'hint', text: 'What Postvane has read so far. Attachments count every part of a mail that is a file, '
      + 'pictures inside mails too; Files lists those only when the settings show them.' }),
    el('thead', {}, el('tr', {}, el('th', { scope: 'col', text: 'Account' }), head.map((h) => el('th', { scope: 'col', text: h })))),
    el('tbody', {}, rows.map((r) => el('tr', {},
      el('th', { scope: 'row' }, breakable(r.accountemail)),
      cells(r).map((value, i) => el('td', { 'data-label': head[i], text: value || '0' })))))));
}

// The accounts view. options: { onError, onNote(text, kind), onHide(kind),
// requestList }. requestList() has the account list read anew and resolves
// once it was handed to show(accounts); the status line reads it so, and the
// two then tell the same.
export function createAccountsView({ onError, onNote, onHide, requestList }) {
  const list = el('ul', { class: 'accounts', 'aria-label': 'Accounts' });
  const notice = el('p', { class: 'result', role: 'status', hidden: true });
  const formSlot = el('div');
  const stats = el('div');
  const addButton = el('button', { type: 'button', class: 'primary', text: 'Add an account' });
  const element = el('div', {},
    el('section', { class: 'panel', 'aria-labelledby': 'accounts-title' },
      el('h2', { id: 'accounts-title', text: 'Your mail accounts' }), notice, list, el('div', { class: 'actions' }, addButton)),
    formSlot,
    el('section', { class: 'panel', 'aria-labelledby': 'stats-title' }, el('h2', { id: 'stats-title', text: 'Statistics' }), stats));

  // The account added last, whose outcome the notice follows as the list
  // reports it: a new account's mail may still be refused after Add.
  let added = 0;
  function showNotice(accounts) {
    const account = accounts.find((a) => Number(a.AccountId) === added);
    notice.hidden = !account;
    if (!account) return;
    const state = accountState(account);
    const progress = accountProgress(account);
    let text = 'The account was added. Postvane starts reading its mail now.';
    if (progress.done && !state.bad) text = 'The account was added and is up to date.';
    else if (progress.read > 0) text = 'The account was added. Postvane is reading its mail.';
    if (state.mail) {
      text = `The account was added, but ${state.kind === 'signin' ? 'Postvane could not sign in' : 'its mail cannot be read yet'}. ${state.text}`;
    } else if (connecting(account.ImapErrorMsg)) {
      text = 'The account was added. Postvane is connecting to it…';
    }
    notice.textContent = displayText(text);
    notice.className = `result ${state.mail ? 'bad' : 'ok'}`;
  }

  // The form closes back to the button that opened it, drawn anew or not.
  function closeForm(account) {
    clear(formSlot);
    const opener = account ? list.querySelector(`button[aria-label="Change ${CSS.escape(displayText(account.Email))}"]`) : null;
    (opener || addButton).focus();
  }

  function openForm(account) {
    const form = accountForm(account, {
      onSaved: (id) => {
        closeForm(account);
        if (account) onNote('The account was changed.');
        added = account ? 0 : id;
        load();
      },
      onCancel: () => closeForm(account),
    });
    form.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') closeForm(account);
    });
    clear(formSlot, form);
    formSlot.querySelector('input').focus();
  }
  addButton.addEventListener('click', () => openForm(null));

  // Re-synchronisations whose request is still open ("action id"): their
  // buttons say so, also when the list is drawn anew meanwhile.
  const running = new Set();
  async function service(action, account, done, failed) {
    const key = `${action} ${account.AccountId}`;
    running.add(key);
    redraw();
    try {
      const answer = (await change('ShowAll', action, { accountid: account.AccountId })).trim();
      if (answer === '1') onNote(done);
      else onError(new ApiError(failed));
    } catch (e) {
      onError(e);
    } finally {
      running.delete(key);
      redraw();
    }
  }

  // Busy, not disabled: a disabled button would drop the focus to the page.
  function serviceButton(action, account, label, name, done, failed) {
    const busy = running.has(`${action} ${account.AccountId}`);
    return [el('button', {
      type: 'button', text: busy ? `${label}…` : label, 'aria-label': name, 'aria-disabled': busy ? 'true' : null,
      onclick: () => { if (!running.has(`${action} ${account.AccountId}`)) service(action, account, done, failed); },
    }), busy ? el('progress', { 'aria-label': `${name}: running` }) : null];
  }

  // Accounts whose details are shown, by id, with what they showed last:
  // the list drawn anew shows them again at once, then read anew.
  const detailsOpen = new Map();
  let detailsDrawn = [];
  async function fillDetails(account, details) {
    try {
      const text = await read('ShowAll', 'GetDiagnostics', { id: account.AccountId });
      const shown = diagnostics(parse(text));
      detailsOpen.set(String(account.AccountId), shown);
      clear(details, shown);
    } catch (e) {
      onError(e);
    }
  }

  // Accounts whose mail server keeps a connection waiting, by id: seconds.
  let silent = {};
  const retry = (account) => el('button', {
    type: 'button', text: 'Try again', 'aria-label': `Try again to reach the mail server of ${account.Email}`,
    onclick: () => change('ShowAll', 'Retry').then(() => onNote('Postvane connects to the mail servers again.'), onError),
  });

  function accountItem(account) {
    const id = String(account.AccountId);
    const quiet = accountState(account);
    // An error the server did report says more than its silence.
    const state = silent[id] && !quiet.bad ? { ...quiet, text: silenceText(silent[id]), bad: true, silent: true } : quiet;
    const details = el('div');
    if (detailsOpen.has(id)) {
      if (detailsOpen.get(id)) details.append(detailsOpen.get(id));
      detailsDrawn.push(fillDetails(account, details));
    }
    const progress = accountProgress(account);
    return el('li', { class: 'account', 'data-accountid': account.AccountId },
      el('div', { class: 'email' }, breakable(account.Email)),
      progress.done || (state.bad && progress.total === 0) ? null : el('progress', {
        max: progress.total || 1, value: progress.read, 'aria-label': `${account.Email}: ${progress.text}`,
      }),
      // Paths in a disk's fault are long words.
      el('p', { class: `state${state.bad ? ' bad' : ''}` }, breakable(state.text),
        state.detail ? el('span', { class: 'detail', text: `The mail library said: ${state.detail}` }) : null,
        state.bad && !progress.done && progress.total > 0 ? el('span', { class: 'detail', text: progress.text }) : null,
        state.silent ? retry(account) : null),
      state.note ? el('p', { class: 'hint', text: state.note }) : null,
      el('p', { class: 'hint', text: `Mail last read ${formatTime(account.MailUpdatedTime) || 'not yet'} · ${Number(account.IsAllMails) === 1 ? 'all mail' : `mail since ${formatTime(account.DownloadSince)}`} · ${Number(account.IsDownloadAttchments) === 1 ? 'attachments saved' : 'no attachments'}` }),
      el('div', { class: 'actions' },
        el('button', { type: 'button', text: 'Change', 'aria-label': `Change ${account.Email}`, onclick: () => openForm(account) }),
        el('button', {
          type: 'button', text: 'Details', 'aria-label': `Details of ${account.Email}`,
          onclick: () => {
            if (!detailsOpen.has(id)) detailsOpen.set(id, null);
            fillDetails(account, details);
          },
        }),
        serviceButton('SyncDeletedMails', account, 'Check for deleted mails', `Check for deleted mails in ${account.Email}`,
          'Deleted mails were checked.', 'The check for deleted mails failed. See the details of the account.'),
        serviceButton('ForceSyncContacts', account, 'Read contacts now', `Read contacts now for ${account.Email}`,
          'The contacts were read again.', 'The contacts could not be read. See the details of the account.'),
        el('button', {
          type: 'button', class: 'danger', text: 'Remove', 'aria-label': `Remove ${account.Email}`,
          onclick: async () => {
            if (!window.confirm(`Remove ${displayText(account.Email)} and everything Postvane keeps of it?`)) return;
            try {
              const answer = await change('ConnectionMgr', 'Delete', { accountId: account.AccountId });
              addButton.focus();
              // Said once the list no longer shows the account.
              await load();
              if (/removed successfully/.test(answer)) onNote(`${account.Email} was removed.`, removedKind(account.Email));
              else onError(new ApiError(`${account.Email} could not be removed.`));
            } catch (e) {
              onError(e);
            }
          },
        })),
      details);
  }

  // Answers can overtake each other: only the latest request's is shown.
  let latestStatistics = 0;
  async function loadStatistics() {
    const mine = ++latestStatistics;
    try {
      const text = await read('ShowAll', 'GetStatistics');
      // "[]" when there is no account: nothing at all is a failure to read.
      if (!text.trim()) throw new ApiError('The statistics could not be read from the database.');
      const rows = parse(text) || [];
      if (mine !== latestStatistics) return;
      clear(stats, rows.length ? statisticsTable(rows) : el('p', { class: 'empty', text: 'No statistics yet.' }));
    } catch (e) {
      if (mine === latestStatistics) clear(stats, el('p', { class: 'empty', text: e.message }));
    }
  }

  // The list as drawn last, to draw again when a button changes its state.
  let lastList = '';
  let shownAccounts = [];
  function draw(accounts) {
    // A keyboard user keeps their place while progress redraws the list.
    detailsDrawn = [];
    replaceKeepingFocus(list, accounts.map(accountItem));
    showNotice(accounts);
    if (accounts.length === 0) {
      list.append(el('li', { class: 'empty', text: 'No account yet. Add your mail account to begin.' }));
    }
  }
  function redraw() {
    draw(shownAccounts);
  }
  // An account removed and then added again is no longer removed.
  function show(accounts) {
    for (const account of accounts) if (onHide) onHide(removedKind(account.Email));
    const text = JSON.stringify(accounts);
    if (text === lastList) return;
    lastList = text;
    shownAccounts = accounts;
    draw(accounts);
    loadStatistics();
  }
  async function load() {
    lastList = '';
    await requestList();
  }

  // Shows the details of the account `id` and reads them out.
  async function showDetails(id) {
    if (!detailsOpen.has(String(id))) detailsOpen.set(String(id), null);
    await load();
    await Promise.all(detailsDrawn);
    const heading = list.querySelector(`[data-accountid="${CSS.escape(String(id))}"] .diagnostics h4`);
    if (heading) {
      heading.scrollIntoView({ block: 'start' });
      heading.focus({ preventScroll: true });
    }
  }

  return {
    element,
    load,
    show,
    showDetails,
    // The status's word on silent mail servers; the list's next load draws
    // it anew when it changed.
    noteSilence(status) {
      const now = silentAccounts(status);
      if (JSON.stringify(now) === JSON.stringify(silent)) return;
      silent = now;
      lastList = '';
    },
    add: () => openForm(null),
    unwatch() {
      added = 0;
      notice.hidden = true;
    },
  };
}

// What a person types in a search box, as the program's full-text query.
// Every word must match, the last also as the start of a word (it may still
// be being typed), and a word after '-' leaves out what has it. Quotes,
// brackets and the engine's operator words (AND, OR, NOT, NEAR) are
// searched as words: each word goes to the engine as a quoted phrase, in
// which nothing is an operator.

export const SEARCH_HINT = 'Every word must match; the last may be the start of a word. '
  + 'Put - before a word to leave out what has it.';

// The engine's words are runs of ASCII letters and digits and of every
// character past ASCII; a phrase without one would match nothing.
const NOT_WORD = /[^A-Za-z0-9\u0080-\uFFFF]+/g;

// { include, exclude }: the phrases of `text`.
function phrases(text) {
  const include = [];
  const exclude = [];
  const chunks = String(text).split(/\s+/).filter(Boolean);
  chunks.forEach((chunk, i) => {
    const words = chunk.replace(NOT_WORD, ' ').trim();
    if (!words) return;
    // A star after the phrase's last word makes it a prefix.
    const phrase = `"${words}${i === chunks.length - 1 ? '*' : ''}"`;
    (chunk.startsWith('-') ? exclude : include).push(phrase);
  });
  return { include, exclude };
}

function matching(include, exclude) {
  return [include.join(' '), ...exclude].join(' NOT ');
}

// The file list's query: a leading '-' lists the files that do not match
// what follows it.
export function fileQuery(text) {
  const { include, exclude } = phrases(text);
  if (include.length) return matching(include, exclude);
  return exclude.length ? `-${exclude.join(' OR ')}` : '';
}

// Every word that starts with an ASCII letter or digit: the contact list
// has no negative search, so "all but" starts from this. A contact whose
// every word starts past ASCII is not in it.
const EVERY_WORD = `(${[...'abcdefghijklmnopqrstuvwxyz0123456789'].map((c) => `${c}*`).join(' OR ')})`;

// The contact list's query.
export function contactQuery(text) {
  const { include, exclude } = phrases(text);
  if (!include.length && !exclude.length) return '';
  return matching(include.length ? include : [EVERY_WORD], exclude);
}

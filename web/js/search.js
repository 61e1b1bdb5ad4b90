// What a person types in a search box, as the program's full-text query.
// Every word must match, the last also as the start of a word (it may still
// be being typed), and a word after '-' leaves out what has it. Words in
// double quotes must stand side by side in that order. Brackets and the
// engine's operator words (AND, OR, NOT, NEAR) are searched as words: each
// word goes to the engine as a quoted phrase, in which nothing is an
// operator. Letter case and accents are the program's to ignore.

export const SEARCH_HINT = 'Every word must match, in any letter case, with or without accents; the last may be the start of a word. '
  + 'Words in "quotes" must stand side by side. Put - before a word to leave out what has it.';

// The engine's words are runs of ASCII letters and digits and of every
// character past ASCII; a phrase without one would match nothing.
const NOT_WORD = /[^A-Za-z0-9\u0080-\uFFFF]+/g;

// A quoted run (its closing quote may still be to come), or a word.
const CHUNK = /(-?)"([^"]*)("?)|\S+/g;

// { include, exclude }: the phrases of `text`.
function phrases(text) {
  const include = [];
  const exclude = [];
  const chunks = [...String(text).matchAll(CHUNK)];
  chunks.forEach((m, i) => {
    const quoted = m[2] !== undefined;
    const words = (quoted ? m[2] : m[0]).replace(NOT_WORD, ' ').trim();
    if (!words) return;
    // A star after the phrase's last word makes it a prefix; a closed
    // quote says the phrase is whole.
    const open = i === chunks.length - 1 && !(quoted && m[3]);
    const phrase = `"${words}${open ? '*' : ''}"`;
    ((quoted ? m[1] : m[0][0]) === '-' ? exclude : include).push(phrase);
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

// The contact list's query, read as the file list's.
export const contactQuery = fileQuery;

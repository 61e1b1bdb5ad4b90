// The words that search matches: text folded so that letter case, accents
// and compatibility forms do not count, in every script, and Chinese,
// Japanese and Korean text, written without blanks, split into one word per
// character, so that a word inside it is found as a phrase of its characters.
//
// The full-text tables keep the program's original texts; their words come
// from SearchText::Fold through a tokenizer that takes the place of SQLite's
// "simple" one on every connection the process opens (Install), so that
// writers and queries fold alike and the tables' statements stay as stored.
// Rows indexed before that keep their old words until RefoldIndex rewrites
// them (searchindex.h).
//
// Threads: Fold and the tokenizer keep no shared state; Install may be called
// from any thread, any number of times. LegacyWords is per thread.
#ifndef PV_APP_STORE_SEARCHTEXT_H
#define PV_APP_STORE_SEARCHTEXT_H

#include <cstddef>
#include <string>
#include <vector>

namespace SearchText {

struct Word {
  std::string text;  // folded, UTF-8
  int start;         // byte offsets of the original text it came from
  int end;
};

// Appends the words of `length` bytes of UTF-8 `text` to `words`.
// Invalid UTF-8 bytes end a word and are skipped.
void Fold(const char* text, size_t length, std::vector<Word>& words);
// The words of `text` joined by single blanks.
std::string Folded(const char* text);

// Makes every connection opened from now on index and query with Fold.
// 1 when the hook is in place.
int Install();

// While an object of this lives, the connections of this thread index with
// the old words (ASCII letters lower-cased, any other byte part of a word):
// how a rewrite removes a row indexed before Install.
class LegacyWords {
 public:
  LegacyWords();
  ~LegacyWords();
  LegacyWords(const LegacyWords&) = delete;
  LegacyWords& operator=(const LegacyWords&) = delete;
};

}  // namespace SearchText

#endif  // PV_APP_STORE_SEARCHTEXT_H

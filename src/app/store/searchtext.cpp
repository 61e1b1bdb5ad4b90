/*
 * Splits text into lower-case, accent-free words, each with the byte range it came from, and
 * installs that splitting as the full-text tokenizer SQLite knows as "simple". Fold walks UTF-8
 * input. Each ASCII letter or digit goes straight to a WordBuilder. Every other character is
 * NFKD-normalized and case-folded, and its pieces are fed one by one, so WordBuilder decides where
 * words end. Install registers an automatic extension that, on each new connection, saves SQLite's
 * own simple module once and then swaps in kModule. A cursor opened on a thread inside a
 * LegacyWords scope delegates to that saved module instead, producing the old words again.
 */
#include "app/store/searchtext.h"

#include <glib.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/klog.h"

// SQLite's full-text tokenizer interface (fts3_tokenizer.h, which the
// library's development package does not install).
struct sqlite3_tokenizer_module;
// Field order and types must match the library's declarations, since SQLite reads these structs
// and calls through the function pointers.
struct sqlite3_tokenizer {
  const sqlite3_tokenizer_module* pModule;
};
struct sqlite3_tokenizer_cursor {
  sqlite3_tokenizer* pTokenizer;
};
struct sqlite3_tokenizer_module {
  int iVersion;
  int (*xCreate)(int argc, const char* const* argv, sqlite3_tokenizer** tokenizer);
  int (*xDestroy)(sqlite3_tokenizer* tokenizer);
  int (*xOpen)(sqlite3_tokenizer* tokenizer, const char* input, int bytes,
               sqlite3_tokenizer_cursor** cursor);
  int (*xClose)(sqlite3_tokenizer_cursor* cursor);
  int (*xNext)(sqlite3_tokenizer_cursor* cursor, const char** token, int* bytes, int* start,
               int* end, int* position);
};

namespace SearchText {
namespace {

bool IsKana(gunichar c) {
  GUnicodeScript script = g_unichar_get_script(c);
  return script == G_UNICODE_SCRIPT_HIRAGANA || script == G_UNICODE_SCRIPT_KATAKANA;
}

// The conjoining Jamo block, U+1100 to U+11FF; the leading consonants are the part below 0x1160.
bool IsJamo(gunichar c) { return c >= 0x1100 && c <= 0x11FF; }
// A vowel or final consonant: the rest of a syllable begun by a leading one.
bool IsJamoTail(gunichar c) { return c >= 0x1160 && c <= 0x11FF; }

// Scripts written without blanks between words: each character is a word.
bool IsOwnWord(gunichar c) {
  switch (g_unichar_get_script(c)) {
    case G_UNICODE_SCRIPT_HAN:
    case G_UNICODE_SCRIPT_HIRAGANA:
    case G_UNICODE_SCRIPT_KATAKANA:
    case G_UNICODE_SCRIPT_HANGUL:
    case G_UNICODE_SCRIPT_BOPOMOFO:
      return true;
    default:
      // Wide characters outside the listed scripts are also taken one per word.
      return g_unichar_iswide(c);
  }
}

// Gathers the open word in text_, with the byte range from the first to the last original
// character that fed it. Close pushes the word onto the caller's vector. own_ and base_, the last
// character appended, decide whether the next character joins the open word or starts another.
class WordBuilder {
 public:
  explicit WordBuilder(std::vector<Word>& words) : words_(words) {}

  void Ascii(char c, int start, int end) {
    // An ASCII letter after a blankless-script character starts a new word; for example, "漢a"
    // gives two words.
    if (own_) Close();
    Append(static_cast<gunichar>(g_ascii_tolower(c)), start, end);
  }

  // One character of the folded form of the original character at
  // [start, end).
  void Folded(gunichar c, int start, int end) {
    GUnicodeType type = g_unichar_type(c);
    // For "é", NFKD gives e followed by U+0301; the mark is dropped, but end_ stretches over é's
    // bytes. For "が", the result is か followed by U+3099, and the mark is appended so that が stays
    // apart from か.
    if (type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK) {
      // Accents go; the voicing marks of kana make another sound.
      if (own_ && IsKana(base_)) {
        Append(c, start, end);
      } else if (!text_.empty()) {
        end_ = end;
      }
      return;
    }
    // Punctuation and symbols end the word, while spacing marks are kept inside it.
    if (!g_unichar_isalnum(c) && type != G_UNICODE_SPACING_MARK) {
      Close();
      return;
    }
    // NFKD splits a Hangul syllable into its jamo; the vowel and final join the open one-character
    // word. For example, 한 gives U+1112 U+1161 U+11AB as one word, which Close recomposes.
    if (own_ && IsJamoTail(c) && IsJamo(base_)) {
      Append(c, start, end);
      return;
    }
    if (IsOwnWord(c)) {
      // The character is closed off on both sides: the open word ends here, and own_ makes the
      // next character start another.
      Close();
      Append(c, start, end);
      own_ = true;
      return;
    }
    if (own_) Close();
    Append(c, start, end);
  }

  void Close() {
    if (!text_.empty()) {
      // The text is moved into the word; the clear below leaves text_ empty for the next word
      // either way.
      Word word{std::move(text_), start_, end_};
      if (wide_) {
        // NFC puts decomposed pieces back together, such as jamo into 한 or か plus its mark into が;
        // ASCII-only words skip this step.
        gchar* composed = g_utf8_normalize(word.text.data(), static_cast<gssize>(word.text.size()),
                                           G_NORMALIZE_NFC);
        if (composed != nullptr) word.text.assign(composed);
        g_free(composed);
      }
      words_.push_back(std::move(word));
    }
    text_.clear();
    own_ = false;
    wide_ = false;
  }

 private:
  void Append(gunichar c, int start, int end) {
    if (text_.empty()) start_ = start;
    char bytes[6];
    // g_unichar_to_utf8 writes at most 6 bytes and returns how many it wrote.
    text_.append(bytes, static_cast<size_t>(g_unichar_to_utf8(c, bytes)));
    if (c >= 0x80) wide_ = true;
    end_ = end;
    base_ = c;
  }

  std::vector<Word>& words_;
  std::string text_;
  int start_ = 0;
  int end_ = 0;
  gunichar base_ = 0;
  bool own_ = false;   // the open word is one character of a blankless script
  bool wide_ = false;  // it holds more than ASCII, so it may need composing
};

}  // namespace

void Fold(const char* text, size_t length, std::vector<Word>& words) {
  WordBuilder builder(words);
  size_t at = 0;
  while (at < length) {
    const int start = static_cast<int>(at);
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    // ASCII takes a fast path: blanks and punctuation end the word without normalizing.
    if (byte < 0x80) {
      ++at;
      if (g_ascii_isalnum(static_cast<gchar>(byte))) {
        builder.Ascii(static_cast<char>(byte), start, start + 1);
      } else {
        builder.Close();
      }
      continue;
    }
    gunichar c = g_utf8_get_char_validated(text + at, static_cast<gssize>(length - at));
    // -1 means invalid UTF-8 and -2 means a sequence cut short by length. One byte is skipped and
    // the word ends, so bad bytes split words rather than stopping the walk.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      builder.Close();
      ++at;
      continue;
    }
    const char* next = g_utf8_next_char(text + at);
    const int end = static_cast<int>(next - text);
    at = static_cast<size_t>(end);
    // Compatibility forms first (ligatures, full-width letters, unit
    // signs), then case, whose folding may need the decomposed letters.
    gchar* decomposed = g_utf8_normalize(text + start, end - start, G_NORMALIZE_NFKD);
    gchar* folded = decomposed != nullptr ? g_utf8_casefold(decomposed, -1) : nullptr;
    // A null result feeds nothing for this character.
    for (const gchar* p = folded; p != nullptr && *p != 0; p = g_utf8_next_char(p))
      builder.Folded(g_utf8_get_char(p), start, end);
    g_free(folded);
    g_free(decomposed);
  }
  builder.Close();
}

// Joins the words with single blanks; text must end in NUL. For example, "Héllo, WORLD" gives
// "hello world".
std::string Folded(const char* text) {
  std::vector<Word> words;
  Fold(text, strlen(text), words);
  std::string out;
  for (const Word& word : words) {
    if (!out.empty()) out += ' ';
    out += word.text;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The tokenizer

namespace {

// Counts the LegacyWords objects alive on this thread, so scopes may nest and other threads keep
// folding.
thread_local int tLegacy = 0;
// SQLite's own "simple" tokenizer, read before the first connection lost it.
std::atomic<const sqlite3_tokenizer_module*> gSimple{nullptr};

// base comes first so that the pointer SQLite holds can be cast back to the whole struct;
// FoldCursor relies on the same layout.
struct FoldTokenizer {
  sqlite3_tokenizer base;
  sqlite3_tokenizer* simple;  // owned; null when SQLite's was not found
};

struct FoldCursor {
  sqlite3_tokenizer_cursor base;
  sqlite3_tokenizer_cursor* simple;  // while indexing with the old words
  std::vector<Word> words;
  size_t next;
};

int Create(int /*argc*/, const char* const* /*argv*/, sqlite3_tokenizer** out) {
  FoldTokenizer* tokenizer = new FoldTokenizer{};
  const sqlite3_tokenizer_module* simple = gSimple.load();
  if (simple != nullptr && simple->xCreate(0, nullptr, &tokenizer->simple) == SQLITE_OK) {
    // SQLite fills pModule in only for tokenizers it creates itself, so it is set here on the
    // nested one before Destroy, Open and Close call through it.
    tokenizer->simple->pModule = simple;
  } else {
    // Without the saved module, cursors inside LegacyWords fold like any other.
    tokenizer->simple = nullptr;
  }
  *out = &tokenizer->base;
  return SQLITE_OK;
}

int Destroy(sqlite3_tokenizer* base) {
  FoldTokenizer* tokenizer = reinterpret_cast<FoldTokenizer*>(base);
  if (tokenizer->simple != nullptr) tokenizer->simple->pModule->xDestroy(tokenizer->simple);
  delete tokenizer;
  return SQLITE_OK;
}

int Open(sqlite3_tokenizer* base, const char* input, int bytes, sqlite3_tokenizer_cursor** out) {
  FoldTokenizer* tokenizer = reinterpret_cast<FoldTokenizer*>(base);
  FoldCursor* cursor = new FoldCursor{};
  if (tLegacy > 0 && tokenizer->simple != nullptr) {
    if (tokenizer->simple->pModule->xOpen(tokenizer->simple, input, bytes, &cursor->simple) !=
        SQLITE_OK) {
      delete cursor;
      return SQLITE_ERROR;
    }
    cursor->simple->pTokenizer = tokenizer->simple;
  } else if (input != nullptr) {
    // A negative byte count means input ends at its NUL. A null input yields no words, so Next
    // reports SQLITE_DONE at once.
    Fold(input, bytes < 0 ? strlen(input) : static_cast<size_t>(bytes), cursor->words);
  }
  *out = &cursor->base;
  return SQLITE_OK;
}

int Close(sqlite3_tokenizer_cursor* base) {
  FoldCursor* cursor = reinterpret_cast<FoldCursor*>(base);
  if (cursor->simple != nullptr) cursor->simple->pTokenizer->pModule->xClose(cursor->simple);
  delete cursor;
  return SQLITE_OK;
}

int Next(sqlite3_tokenizer_cursor* base, const char** token, int* bytes, int* start, int* end,
         int* position) {
  FoldCursor* cursor = reinterpret_cast<FoldCursor*>(base);
  if (cursor->simple != nullptr)
    return cursor->simple->pTokenizer->pModule->xNext(cursor->simple, token, bytes, start, end,
                                                      position);
  if (cursor->next >= cursor->words.size()) return SQLITE_DONE;
  const Word& word = cursor->words[cursor->next];
  *token = word.text.data();
  *bytes = static_cast<int>(word.text.size());
  *start = word.start;
  *end = word.end;
  *position = static_cast<int>(cursor->next);
  ++cursor->next;
  return SQLITE_OK;
}

// Version 0 carries only the five callbacks listed.
const sqlite3_tokenizer_module kModule = {0, Create, Destroy, Open, Close, Next};

// fts3_tokenizer(name [, pointer]) over a pointer passed as a blob.
const sqlite3_tokenizer_module* Tokenizer(sqlite3* db,
                                          const sqlite3_tokenizer_module* replacement) {
  // The pointer travels as a blob holding its own bytes, and the answer is read back the same way.
  // found stays null unless the blob is exactly pointer-sized. With a replacement, the call
  // registers it and returns it, and Register compares the two.
  const char* sql = replacement != nullptr ? "SELECT fts3_tokenizer('simple', ?)"
                                           : "SELECT fts3_tokenizer('simple')";
  sqlite3_stmt* statement = nullptr;
  const sqlite3_tokenizer_module* found = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      (replacement == nullptr || sqlite3_bind_blob(statement, 1, &replacement, sizeof(replacement),
                                                   SQLITE_TRANSIENT) == SQLITE_OK) &&
      sqlite3_step(statement) == SQLITE_ROW &&
      sqlite3_column_bytes(statement, 0) == sizeof(found)) {
    memcpy(&found, sqlite3_column_blob(statement, 0), sizeof(found));
  }
  sqlite3_finalize(statement);
  return found;
}

// Makes the built-in module be read only once, on the first connection, before Register replaces
// it there.
std::once_flag gSimpleRead;

int Register(sqlite3* db, char** /*error*/, const void* /*api*/) {
  // fts3_tokenizer with a pointer argument is refused unless this option is on, so it is enabled
  // only around the two calls below.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 1, nullptr);
  std::call_once(gSimpleRead, [db]() { gSimple.store(Tokenizer(db, nullptr)); });
  // A failed swap is only logged; returning SQLITE_OK still lets the connection open.
  if (Tokenizer(db, &kModule) != &kModule) KO_LOG(-1, "fts3_tokenizer");
  // Statements of the connection must not swap tokenizers themselves, even
  // where the library was built to let them.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  return SQLITE_OK;
}

}  // namespace

int Install() {
  // sqlite3_auto_extension applies only to connections opened after it is called, so Install must
  // run before any database is opened.
  return sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(Register)) == SQLITE_OK ? 1 : 0;
}

// Only the calling thread's count changes, so statements on other threads keep the folded words.
LegacyWords::LegacyWords() { ++tLegacy; }
LegacyWords::~LegacyWords() { --tLegacy; }

}  // namespace SearchText

#include "app/sync/mimetext.h"

#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "core/kpasswd.h"

extern "C" {
#include <c-client/c-client.h>
}

#include "platform/os/utf.h"

namespace {

// Windows-1252 at 0x80..0x9F; the rest of its upper half is Latin-1.
const uint16_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// te - s of the shortest encoded word the library refuses for its length
// (s at its "=?", te at its closing "?="): 77 characters in all.
const long kLongestWord = 75;

struct Parameter {
  koString attribute;
  koString value;
};

// The parameters of a field value after its first token, up to
// kMaxParameters. Tolerant: an unquoted value runs to the next ';' (some
// mailers do not quote names with blanks or encoded words), a quoted one to
// its closing quote, and an unterminated quote to the end. Inside quotes a
// backslash escapes only a quote or a backslash: mailers write the paths of
// Windows names unescaped ("C:\TEMP\a.png"), and the path is dropped later.
void ParseParameters(const koString& field, std::vector<Parameter>& out) {
  const char* p = field.GetString();
  const char* end = p + field.GetLength();
  p = static_cast<const char*>(memchr(p, ';', end - p));
  while (p != nullptr && p < end && out.size() < static_cast<size_t>(MimeText::kMaxParameters)) {
    while (p < end && (*p == ';' || IsBlank(*p))) ++p;
    if (p >= end) break;
    const char* name = p;
    while (p < end && *p != '=' && *p != ';') ++p;
    if (p >= end || *p == ';') continue;  // no value: skipped
    Parameter param;
    param.attribute.SetAs(name, static_cast<int>(p - name));
    param.attribute.Trim();
    ++p;
    while (p < end && IsBlank(*p)) ++p;
    if (p < end && *p == '"') {
      for (++p; p < end && *p != '"'; ++p) {
        if (*p == '\\' && p + 1 < end && (p[1] == '"' || p[1] == '\\')) ++p;
        param.value.Append(p, 1);
      }
      while (p < end && *p != ';') ++p;
    } else {
      const char* value = p;
      while (p < end && *p != ';') ++p;
      param.value.SetAs(value, static_cast<int>(p - value));
      param.value.TrimRight();
    }
    if (param.value.GetLength() > 0 && param.attribute.GetLength() > 0) out.push_back(std::move(param));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes of an RFC 2231 value; a malformed escape stays as it is.
void AppendPercentDecoded(const char* s, uint32_t n, koString& out) {
  for (uint32_t i = 0; i < n; ++i) {
    if (s[i] == '%' && i + 2 < n && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      char byte = static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      out.Append(&byte, 1);
      i += 2;
      continue;
    }
    out.Append(s + i, 1);
  }
}

// Splits "charset'language'text" off an RFC 2231 value: charset (OUT) and
// the offset of the text. Without two apostrophes there is no charset.
uint32_t SplitCharset(const koString& value, koString& charset) {
  const char* s = value.GetString();
  const char* first = strchr(s, '\'');
  const char* second = first != nullptr ? strchr(first + 1, '\'') : nullptr;
  if (second == nullptr) return 0;
  charset.SetAs(s, static_cast<int>(first - s));
  return static_cast<uint32_t>(second + 1 - s);
}

// out = what one of the mail library's converters makes of text, or text
// itself when it refuses (false). The converter works on a copy: it may
// write into its input.
template <typename Converter>
bool RunConverter(const koString& text, koString& out, Converter convert) {
  koString copy;
  copy.SetAs(text);
  SIZEDTEXT src;
  SIZEDTEXT dst;
  src.data = reinterpret_cast<unsigned char*>(const_cast<char*>(copy.GetString()));
  src.size = copy.GetLength();
  dst.data = nullptr;
  dst.size = 0;
  const bool converted = convert(&src, &dst) && dst.data != nullptr;
  if (converted) {
    out.SetAs(reinterpret_cast<const char*>(dst.data), static_cast<int>(dst.size));
  } else {
    out.SetAs(copy);
  }
  if (dst.data != nullptr && dst.data != src.data) fs_give(reinterpret_cast<void**>(&dst.data));
  return converted;
}

bool RunMime2Text(const koString& text, koString& out) {
  return RunConverter(text, out, [](SIZEDTEXT* src, SIZEDTEXT* dst) { return utf8_mime2text(src, dst, 0); });
}

// A C1 control in decoded text is a byte its charset does not have, passed
// on by the converter (iso-2022-jp's 0x8A became U+008A): no mail's text
// holds one, and it would be invisible, so it becomes U+FFFD. text is UTF-8.
void ReplaceC1Controls(koString& text) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.GetString());
  const uint32_t n = text.GetLength();
  koString out;
  uint32_t copied = 0;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if (s[i] != 0xC2 || s[i + 1] > 0x9F) continue;
    out.Append(text.GetString() + copied, static_cast<int>(i - copied));
    out.Append("\xEF\xBF\xBD");
    copied = i + 2;
    ++i;
  }
  if (copied == 0) return;
  out.Append(text.GetString() + copied, static_cast<int>(n - copied));
  text = std::move(out);
}

// bytes from `charset` to UTF-8 through the mail library's tables; an
// unknown charset keeps the bytes. Repaired either way, C1 controls replaced.
void ConvertToUtf8(koString& bytes, const koString& charset) {
  if (charset.GetLength() > 0 && !charset.EqualsNoCase("utf-8") && !charset.EqualsNoCase("us-ascii")) {
    koString name(charset.GetString());
    koString converted;
    RunConverter(bytes, converted, [&name](SIZEDTEXT* src, SIZEDTEXT* dst) {
      return utf8_text(src, const_cast<char*>(name.GetString()), dst, 0);
    });
    bytes = std::move(converted);
  }
  MimeText::RepairUtf8(bytes);
  ReplaceC1Controls(bytes);
}

// How many '=' Base64 text [t, te) lacks at its end, as many mailers cut
// the padding short; 0 also when no padding could make it whole. *data
// (OUT): the end of its characters before any padding.
long MissingPadding(unsigned char* t, unsigned char* te, unsigned char** data) {
  *data = te;
  while (*data > t && (*data)[-1] == '=') --*data;
  const long characters = *data - t;
  const long wanted = (4 - characters % 4) % 4;
  return characters % 4 == 1 || te - *data >= wanted ? 0 : wanted;
}

// The bytes of an encoded word's text [t, te) in encoding *e, decoded by the
// library, Base64 padding made whole first. false when it cannot decode it.
bool DecodeWordText(unsigned char* e, unsigned char* t, unsigned char* te, SIZEDTEXT* bytes) {
  unsigned char* data = nullptr;
  const long missing = *e == 'B' || *e == 'b' ? MissingPadding(t, te, &data) : 0;
  if (missing == 0) return mime2_decode(e, t, te, bytes) != 0;
  std::string padded(reinterpret_cast<char*>(t), data - t);
  padded.append(static_cast<size_t>(missing), '=');
  unsigned char* p = reinterpret_cast<unsigned char*>(&padded[0]);
  return mime2_decode(e, p, p + padded.size(), bytes) != 0;
}

// out += the encoded word [charset - 2, textEnd + 2) (charsetEnd at the '?'
// before its encoding letter) as the library itself decodes and converts it,
// an unknown charset keeping the bytes, written as encoded words of at most
// 75 characters in UTF-8 cut between characters. false when the library
// cannot decode it.
bool RewriteWord(unsigned char* charset, unsigned char* charsetEnd, unsigned char* encoding,
                 unsigned char* textEnd, koString& out) {
  SIZEDTEXT bytes;
  if (!DecodeWordText(encoding, encoding + 2, textEnd, &bytes)) return false;
  std::string name(reinterpret_cast<char*>(charset), charsetEnd - charset);
  if (name.find('*') != std::string::npos) name.resize(name.find('*'));  // an RFC 2231 language goes
  SIZEDTEXT utf8 = {nullptr, 0};
  if (!utf8_text(&bytes, const_cast<char*>(name.c_str()), &utf8, 0) && !utf8_text(&bytes, nullptr, &utf8, 0))
    utf8 = bytes;
  const unsigned char* u = utf8.data;
  const uint32_t n = static_cast<uint32_t>(utf8.size);
  // 45 bytes are 60 Base64 characters, the most a 75-character word holds.
  const uint32_t kPiece = 45;
  if (n == 0) out.Append("=?UTF-8?Q?" "?=");
  for (uint32_t from = 0; from < n;) {
    uint32_t to = from;
    while (to < n) {
      char32_t cp;
      const uint32_t k = static_cast<uint32_t>(koUtf8Decode(reinterpret_cast<const char*>(u + to), n - to, &cp));
      if (to + k - from > kPiece) break;
      to += k;
    }
    koString piece;
    koString encoded;
    piece.SetAs(reinterpret_cast<const char*>(u + from), static_cast<int>(to - from));
    Base64Encode(piece, encoded, 0);
    if (from > 0) out.Append(" ");  // blanks between encoded words are dropped
    out.Append("=?UTF-8?B?");
    out.Append(encoded);
    out.Append("?=");
    from = to;
  }
  if (utf8.data != nullptr && utf8.data != bytes.data) fs_give(reinterpret_cast<void**>(&utf8.data));
  fs_give(reinterpret_cast<void**>(&bytes.data));
  return true;
}

// The end of an encoded word's text that starts at t: its closing "?=",
// found the way the library's scanner finds it but with bytes of 8 bits
// allowed; null when a blank or control comes first. *eightBit (OUT): one
// was met.
unsigned char* WordTextWithRawBytes(unsigned char* t, unsigned char* se, bool* eightBit) {
  *eightBit = false;
  for (; se - t >= 2; ++t) {
    if (t[0] == '?' && t[1] == '=') return t;
    if (*t <= ' ' || *t == 0x7F) return nullptr;
    if (*t >= 0x80) *eightBit = true;
  }
  return nullptr;
}

// out = text with every encoded word that the library would refuse only for
// how mailers commonly write it, and common mail programs read, rewritten as
// words it takes: longer than RFC 2047's 75 characters, Base64 with its
// padding cut short, or quoted-printable holding raw 8-bit bytes (read in
// the word's charset). The words are found by the library's own scanners
// (8-bit bytes aside), so a word refused for anything else stays refused.
// false when there is none.
bool RewriteRefusedWords(const koString& text, koString& out) {
  koString copy;
  copy.SetAs(text);
  unsigned char* const start = reinterpret_cast<unsigned char*>(const_cast<char*>(copy.GetString()));
  unsigned char* const se = start + copy.GetLength();
  unsigned char* copied = start;
  bool any = false;
  out.Clear();
  for (unsigned char* s = start; se - s > 9; ++s) {
    unsigned char* ce = nullptr;
    unsigned char* ee = nullptr;
    unsigned char* e = nullptr;
    if (s[0] != '=' || s[1] != '?' || mime2_token(s + 2, se, &ce) == nullptr ||
        (e = mime2_token(ce + 1, se, &ee)) == nullptr || ee != e + 1)
      continue;
    unsigned char* te = mime2_text(e + 2, se);
    bool rewrite = false;
    if (te != nullptr) {
      unsigned char* data = nullptr;
      rewrite = te - s >= kLongestWord ||
                ((*e == 'B' || *e == 'b') && MissingPadding(e + 2, te, &data) > 0);
    } else if (*e == 'Q' || *e == 'q') {
      bool eightBit = false;
      te = WordTextWithRawBytes(e + 2, se, &eightBit);
      rewrite = te != nullptr && eightBit;
    }
    koString words;
    if (!rewrite || !RewriteWord(s + 2, ce, e, te, words)) continue;
    out.Append(reinterpret_cast<const char*>(copied), static_cast<int>(s - copied));
    out.Append(words);
    copied = te + 2;
    s = te + 1;
    any = true;
  }
  if (any) out.Append(reinterpret_cast<const char*>(copied), static_cast<int>(se - copied));
  return any;
}

// The kind of an attribute with respect to parameter `name`: 0 not it,
// 1 plain, 2 "name*", 3 "name*N" (index OUT), 4 "name*N*".
int AttributeKind(const koString& attribute, const char* name, int* index) {
  size_t n = strlen(name);
  const char* a = attribute.GetString();
  if (strncasecmp(a, name, n) != 0) return 0;
  a += n;
  if (*a == '\0') return 1;
  if (*a++ != '*') return 0;
  if (*a == '\0') return 2;
  int value = 0;
  const char* digits = a;
  while (*a >= '0' && *a <= '9' && a - digits < 4) value = value * 10 + (*a++ - '0');
  if (a == digits) return 0;
  *index = value;
  if (*a == '\0') return 3;
  return strcmp(a, "*") == 0 ? 4 : 0;
}

}  // namespace

void MimeText::RepairUtf8(koString& text) {
  const char* s = text.GetString();
  uint32_t n = text.GetLength();
  uint32_t i = 0;
  while (i < n) {
    uint32_t k = koString::Utf8SequenceLength(s + i, n - i);
    if (k == 0) break;
    i += k;
  }
  if (i == n) return;
  koString out;
  out.Append(text.GetString(), static_cast<int>(i));
  while (i < n) {
    uint32_t k = koString::Utf8SequenceLength(s + i, n - i);
    if (k > 0) {
      out.Append(s + i, static_cast<int>(k));
      i += k;
      continue;
    }
    unsigned c = static_cast<unsigned char>(s[i++]);
    char bytes[4];
    out.Append(bytes, static_cast<int>(koUtf8Encode(c < 0xA0 ? kCp1252High[c - 0x80] : c, bytes)));
  }
  text = std::move(out);
}

void MimeText::DecodeWords(const char* value, uint32_t length, koString& out) {
  koString text;
  text.SetAs(value, static_cast<int>(length));
  koString rewritten;
  // Should the library refuse the rewritten words, the text is read as before.
  if (!RewriteRefusedWords(text, rewritten) || !RunMime2Text(rewritten, out))
    RunMime2Text(text, out);
  RepairUtf8(out);
  ReplaceC1Controls(out);
}

int MimeText::GetField(const char* header, uint32_t length, const char* name, koString& out) {
  out.Clear();
  size_t nameLength = strlen(name);
  const char* p = header;
  const char* end = header + length;
  bool inField = false;
  while (p < end) {
    const char* eol = static_cast<const char*>(memchr(p, '\n', end - p));
    const char* next = eol != nullptr ? eol + 1 : end;
    const char* stop = eol != nullptr ? eol : end;
    if (stop > p && stop[-1] == '\r') --stop;
    if (stop == p) break;  // the empty line ends the header
    if (inField) {
      if (!IsBlank(*p)) break;
      out.Append(p, static_cast<int>(stop - p));
    } else if (static_cast<size_t>(stop - p) > nameLength && strncasecmp(p, name, nameLength) == 0) {
      const char* colon = p + nameLength;
      while (colon < stop && IsBlank(*colon)) ++colon;
      if (colon < stop && *colon == ':') {
        out.SetAs(colon + 1, static_cast<int>(stop - colon - 1));
        inField = true;
      }
    }
    p = next;
  }
  if (!inField) return 0;
  out.Trim();
  return 1;
}

int MimeText::CountParameters(const koString& field) {
  std::vector<Parameter> params;
  ParseParameters(field, params);
  return static_cast<int>(params.size());
}

int MimeText::GetParameter(const koString& field, const char* name, koString& out) {
  out.Clear();
  std::vector<Parameter> params;
  ParseParameters(field, params);
  const Parameter* plain = nullptr;
  const Parameter* extended = nullptr;
  // Continuations by index; RFC 2231 caps nothing, we look at what we parsed.
  const Parameter* pieces[kMaxParameters] = {};
  bool pieceExtended[kMaxParameters] = {};
  for (const Parameter& param : params) {
    int index = 0;
    int kind = AttributeKind(param.attribute, name, &index);
    if (kind == 1 && plain == nullptr) plain = &param;
    if (kind == 2 && extended == nullptr) extended = &param;
    if ((kind == 3 || kind == 4) && index < kMaxParameters && pieces[index] == nullptr) {
      pieces[index] = &param;
      pieceExtended[index] = kind == 4;
    }
  }
  if (pieces[0] != nullptr) {
    koString charset;
    bool anyExtended = false;
    for (int i = 0; i < kMaxParameters && pieces[i] != nullptr; ++i) {
      const koString& value = pieces[i]->value;
      if (!pieceExtended[i]) {
        out.Append(value);
        continue;
      }
      anyExtended = true;
      uint32_t start = i == 0 ? SplitCharset(value, charset) : 0;
      AppendPercentDecoded(value.GetString() + start, value.GetLength() - start, out);
    }
    if (anyExtended) {
      ConvertToUtf8(out, charset);
    } else {
      koString joined;
      joined.SetAs(out);
      DecodeWords(joined.GetString(), joined.GetLength(), out);
    }
    return 1;
  }
  if (extended != nullptr) {
    koString charset;
    uint32_t start = SplitCharset(extended->value, charset);
    AppendPercentDecoded(extended->value.GetString() + start, extended->value.GetLength() - start, out);
    ConvertToUtf8(out, charset);
    return 1;
  }
  if (plain != nullptr) {
    DecodeWords(plain->value.GetString(), plain->value.GetLength(), out);
    return 1;
  }
  return 0;
}

int MimeText::QuoteBoundaries(koString& header) {
  static const char kSpecials[] = "()<>@,;:\\\"/[]?=";
  int changed = 0;
  int from = 0;
  for (;;) {
    const char* text = header.GetString();
    int at = header.FindNoCase("boundary", from);
    if (at < 0) break;
    from = at + 8;
    // Only a parameter: the word follows ';' or a blank.
    if (at == 0 || (text[at - 1] != ';' && !IsBlank(text[at - 1]))) continue;
    // ... of a Content-Type field: walk back over its folded lines.
    int line = at;
    for (;;) {
      while (line > 0 && text[line - 1] != '\n') --line;
      if (line == 0 || !IsBlank(text[line])) break;
      --line;
    }
    if (strncasecmp(text + line, "Content-Type", 12) != 0) continue;
    int p = from;
    while (IsBlank(text[p])) ++p;
    if (text[p] != '=') continue;
    ++p;
    while (IsBlank(text[p])) ++p;
    if (text[p] == '"') continue;
    int end = p;
    bool special = false;
    while (text[end] != '\0' && text[end] != ';' && text[end] != '\r' && text[end] != '\n' &&
           !IsBlank(text[end])) {
      if (strchr(kSpecials, text[end]) != nullptr) special = true;
      ++end;
    }
    if (!special || end == p) continue;
    header.ReplaceAt(end, 0, "\"");
    header.ReplaceAt(p, 0, "\"");
    from = end + 2;
    changed = 1;
  }
  return changed;
}

namespace {

// One stretch of an address list between top-level delimiters.
struct Member {
  std::string text;
  char delimiter;  // ',', ':', ';' or 0 at the end
};

// Splits at ',' ':' ';' outside quoted strings, comments and angle brackets.
void SplitMembers(const std::string& value, std::vector<Member>& out) {
  std::string current;
  int comment = 0;
  bool quoted = false;
  bool angle = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if ((quoted || comment > 0) && c == '\\' && i + 1 < value.size()) {
      current += c;
      current += value[++i];
      continue;
    }
    if (quoted) {
      quoted = c != '"';
    } else if (comment > 0) {
      comment += c == '(' ? 1 : c == ')' ? -1 : 0;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      comment = 1;
    } else if (angle) {
      angle = c != '>';
    } else if (c == '<') {
      angle = true;
    } else if (c == ',' || c == ':' || c == ';') {
      out.push_back({current, c});
      current.clear();
      continue;
    }
    current += c;
  }
  out.push_back({current, 0});
}

// Without the white space around it that GetField trims off a value
// (koString::Trim's), so that a member a repair leaves last is no empty
// one to the next repair.
std::string Trimmed(const std::string& s) {
  static const char kSpace[] = " \t\n\v\f\r";
  size_t from = s.find_first_not_of(kSpace);
  if (from == std::string::npos) return std::string();
  return s.substr(from, s.find_last_not_of(kSpace) - from + 1);
}

std::string Quoted(const std::string& phrase) {
  std::string out = "\"";
  for (char c : phrase) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The member with its display name made readable, or itself.
std::string RepairMember(const std::string& member) {
  if (member.find_first_of("\"(\\") != std::string::npos) return member;
  size_t open = member.find('<');
  if (open != std::string::npos) {
    std::string phrase = Trimmed(member.substr(0, open));
    if (phrase.find('@') == std::string::npos) return member;
    return Quoted(phrase) + " " + member.substr(open);
  }
  std::string words = Trimmed(member);
  size_t last = words.find_last_of(" \t");
  if (last == std::string::npos) return member;
  std::string address = words.substr(last + 1);
  std::string phrase = Trimmed(words.substr(0, last));
  if (address.find('@') == std::string::npos || phrase.find('@') != std::string::npos) return member;
  // Words of a name: letters and the like, no specials of an address.
  if (phrase.find_first_of("<>[]:;,") != std::string::npos) return member;
  return phrase + " <" + address + ">";
}

// [start, end) of the first field `name` in the header block, its folded
// lines and line end included; false when there is none.
bool FindFieldLines(const koString& header, const char* name, int* start, int* end) {
  const char* text = header.GetString();
  const char* stop = text + header.GetLength();
  size_t nameLength = strlen(name);
  for (const char* p = text; p < stop;) {
    const char* eol = static_cast<const char*>(memchr(p, '\n', stop - p));
    const char* next = eol != nullptr ? eol + 1 : stop;
    if (*p == '\r' || *p == '\n') return false;  // the empty line ends the block
    if (static_cast<size_t>(stop - p) > nameLength && strncasecmp(p, name, nameLength) == 0) {
      const char* colon = p + nameLength;
      while (colon < next && IsBlank(*colon)) ++colon;
      if (colon < next && *colon == ':') {
        while (next < stop && IsBlank(*next)) {
          const char* more = static_cast<const char*>(memchr(next, '\n', stop - next));
          next = more != nullptr ? more + 1 : stop;
        }
        *start = static_cast<int>(p - text);
        *end = static_cast<int>(next - text);
        return true;
      }
    }
    p = next;
  }
  return false;
}

}  // namespace

int MimeText::RepairAddressList(koString& value) {
  const std::string original(value.GetString(), value.GetLength());
  std::vector<Member> members;
  SplitMembers(original, members);
  std::string out;
  bool changed = false;
  char previous = 0;
  for (const Member& m : members) {
    std::string text = Trimmed(m.text);
    // An empty member between commas, or before the first or after the last.
    if (text.empty() && (m.delimiter == ',' || (m.delimiter == 0 && previous == ','))) {
      changed = true;
      if (m.delimiter == 0 && !out.empty() && out.back() == ',') out.pop_back();
      continue;
    }
    std::string repaired = m.delimiter == ':' ? text : Trimmed(RepairMember(text));
    if (repaired != text) changed = true;
    if (!out.empty() && out.back() == ',') out += ' ';
    out += repaired;
    if (m.delimiter != 0) out += m.delimiter;
    previous = m.delimiter;
  }
  if (!changed) return 0;
  value.SetAs(out.data(), static_cast<int>(out.size()));
  return 1;
}

int MimeText::RepairDate(koString& value) {
  std::string out;
  int comment = 0;
  const char* s = value.GetString();
  for (uint32_t i = 0; i < value.GetLength(); ++i) {
    char c = s[i];
    if (comment > 0) {
      if (c == '\\' && i + 1 < value.GetLength()) ++i;
      comment += c == '(' ? 1 : c == ')' ? -1 : 0;
      continue;
    }
    if (c == '(') {
      comment = 1;
      c = ' ';
    }
    if (IsBlank(c) || c == '\r' || c == '\n') {
      if (!out.empty() && out.back() != ' ' && out.back() != ':') out += ' ';
      continue;
    }
    if (c == ':' && !out.empty() && out.back() == ' ') out.pop_back();
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out == std::string(s, value.GetLength())) return 0;
  value.SetAs(out.data(), static_cast<int>(out.size()));
  return 1;
}

int MimeText::RepairHeader(koString& header) {
  static const char* const kAddressFields[] = {"From", "Sender", "Reply-To", "To", "Cc", "Bcc"};
  int changed = 0;
  auto rewrite = [&header, &changed](const char* name, int (*repair)(koString&), bool onlyUnreadableDate) {
    int start = 0;
    int end = 0;
    if (!FindFieldLines(header, name, &start, &end)) return;
    koString value;
    GetField(header.GetString() + start, static_cast<uint32_t>(end - start), name, value);
    if (onlyUnreadableDate) {
      MESSAGECACHE elt;
      memset(&elt, 0, sizeof elt);
      koString copy(value.GetString());
      if (mail_parse_date(&elt, reinterpret_cast<unsigned char*>(const_cast<char*>(copy.GetString())))) return;
    }
    if (!repair(value)) return;
    koString field;
    field.Format("%s: ", name);
    field.Append(value);
    field.Append("\r\n");
    koString out;
    out.Append(header.GetString(), start);
    out.Append(field);
    out.Append(header.GetString() + end, static_cast<int>(header.GetLength()) - end);
    header = std::move(out);
    changed = 1;
  };
  for (const char* name : kAddressFields) rewrite(name, RepairAddressList, false);
  rewrite("Date", RepairDate, true);
  return changed;
}

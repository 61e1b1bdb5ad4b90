/*
 * Decodes UTF-8 one sequence at a time, rejecting overlong, surrogate and out-of-range forms by
 * narrowing the first continuation byte's range, and encodes code points back. The two converters
 * build on these, turning each ill-formed stretch or unpaired surrogate into U+FFFD and, with a
 * null out, only counting units.
 */
#include "platform/os/utf.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

size_t koUtf8Decode(const char* in, size_t n, char32_t* cp) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
  unsigned char b = p[0];
  *cp = b;
  if (b < 0x80) return 1;
  size_t extra;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  // C0 and C1 could only start overlong forms, and F5 and up only code points past U+10FFFF, so
  // they fall to the invalid case.
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
    *cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
    *cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // no overlongs
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3;
    *cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *cp = kUtf8Invalid;
    return 1;
  }
  for (size_t k = 1; k <= extra; ++k) {
    unsigned char min = k == 1 ? lo : 0x80;
    unsigned char max = k == 1 ? hi : 0xBF;
    // A missing or out-of-range byte ends the sequence, and the k bytes read so far count as one
    // U+FFFD. Example: E2 82 41 returns 2, and 41 is then decoded afresh.
    if (k >= n || p[k] < min || p[k] > max) {
      *cp = kUtf8Invalid;
      return k;
    }
    *cp = (*cp << 6) | (p[k] & 0x3F);
  }
  return extra + 1;
}

size_t koUtf8Encode(char32_t cp, char* out) {
  unsigned char buf[4];
  size_t len;
  if (cp < 0x80) {
    buf[0] = static_cast<unsigned char>(cp);
    len = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    len = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    len = 3;
  } else {
    buf[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    len = 4;
  }
  if (out != nullptr) {
    for (size_t k = 0; k < len; ++k) out[k] = static_cast<char>(buf[k]);
  }
  return len;
}

size_t koUtf8ToUtf16(const char* in, size_t n, char16_t* out) {
  size_t units = 0;
  size_t i = 0;
  while (i < n) {
    char32_t cp;
    i += koUtf8Decode(in + i, n - i, &cp);
    if (cp == kUtf8Invalid) cp = kReplacement;
    if (cp >= 0x10000) {
      // Example: U+1F600 less 0x10000 is 0xF600, which gives the pair D83D DE00.
      cp -= 0x10000;
      if (out != nullptr) {
        out[units] = static_cast<char16_t>(0xD800 | (cp >> 10));
        out[units + 1] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
      }
      units += 2;
    } else {
      if (out != nullptr) out[units] = static_cast<char16_t>(cp);
      units += 1;
    }
  }
  return units;
}

size_t koUtf16ToUtf8(const char16_t* in, size_t n, char* out) {
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = in[i];
    // A high surrogate pairs only with a low one right after it; otherwise it alone becomes U+FFFD
    // and the next unit is read anew.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
        ++i;
      } else {
        cp = kReplacement;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    // out + bytes writes each encoding right after the last; with a null out only the length is
    // summed.
    bytes += koUtf8Encode(cp, out != nullptr ? out + bytes : nullptr);
  }
  return bytes;
}

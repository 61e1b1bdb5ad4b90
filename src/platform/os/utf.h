// UTF-8 <-> UTF-16 conversion at the operating-system boundary.
//
// Both directions replace invalid input by U+FFFD, one per maximal ill-formed
// subsequence, as the Windows converters do. Pass out = nullptr to learn the
// size needed; otherwise out must have room for that many units. No zero
// terminator is written.
#ifndef PV_PLATFORM_OS_UTF_H
#define PV_PLATFORM_OS_UTF_H

#include <cstddef>

// What koUtf8Decode gives for an ill-formed sequence.
constexpr char32_t kUtf8Invalid = 0xFFFFFFFF;

// Reads the UTF-8 sequence at in (n >= 1 bytes available) and returns the
// bytes it spans. *cp is its code point when it is well formed (no overlong
// forms, surrogates or code points past U+10FFFF; a zero byte is one), else
// kUtf8Invalid; an ill-formed sequence spans its lead byte and the
// continuation bytes that could still have belonged to it (at least 1 byte),
// so that each such stretch counts as one U+FFFD and the next byte starts
// afresh.
size_t koUtf8Decode(const char* in, size_t n, char32_t* cp);
// Writes the 1 to 4 bytes of cp (at most U+10FFFF, no surrogate) to out
// unless it is null; returns their count.
size_t koUtf8Encode(char32_t cp, char* out);

// Returns the number of UTF-16 units for n bytes of in.
size_t koUtf8ToUtf16(const char* in, size_t n, char16_t* out);
// Returns the number of UTF-8 bytes for n units of in.
size_t koUtf16ToUtf8(const char16_t* in, size_t n, char* out);

#endif  // PV_PLATFORM_OS_UTF_H

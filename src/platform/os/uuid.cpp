/*
 * Fills 16 bytes from getrandom, looping over short reads, sets the version-4 and variant bits,
 * and writes the 36-character lowercase hyphenated text; it answers 0 when the random source
 * fails.
 */
#include "platform/os/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

int koCreateUuidText(std::string& out) {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof(b)) {
    ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0) {
      // An interrupted call read nothing, so it is tried again rather than failing.
      if (errno == EINTR) continue;
      return 0;
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  snprintf(text, sizeof text,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
           b[15]);
  // This keeps the 36 characters without snprintf's terminator.
  out.assign(text, 36);
  return 1;
}

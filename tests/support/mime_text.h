// tests/support/mime_text.h: message bodies written the way mail programs
// write them, for the reader's tests.
#pragma once

#include <cstdint>
#include <string>

namespace qxtest {

// BYTES in base64, 76 characters a line, every line ended.
inline std::string Base64Lines(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = ((unsigned char)bytes[i] << 16) | ((unsigned char)bytes[i + 1] << 8) |
                 (unsigned char)bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
    if (i % 57 == 54) out += "\n";
  }
  if (i < bytes.size()) {
    uint32_t v = (unsigned char)bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out + "\n";
}

}  // namespace qxtest

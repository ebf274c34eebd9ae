// analysis/decode.cpp: transfer decoding of one message line.
// Quoted-printable output is never longer than its input and always keeps the
// input's last character (the line end) as it is; base64 follows the RFC 4648
// alphabet, skips white space and fails the whole line on anything it cannot
// read. Neither ever writes past the buffer its caller names.

#include <cstddef>
#include <cstring>

#include "analysis/reader.h"

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 0..63 for alphabet characters, -1 for white space, -2 for "=", -3 otherwise.
struct Base64Table {
  signed char value[256];
  Base64Table() {
    for (int i = 0; i < 256; i++) value[i] = -3;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++) value[(unsigned char)alphabet[i]] = (signed char)i;
    const unsigned char blanks[] = {' ', '\t', '\n', '\v', '\f', '\r'};
    for (unsigned char c : blanks) value[c] = -1;
    value[(unsigned char)'='] = -2;
  }
};

const Base64Table kBase64;

}  // namespace

int DecodeQuotedPrintableLine(const char* input, char* output) {
  size_t length = strlen(input);
  size_t out = 0;
  if (length == 0) {
    output[0] = '\0';
    return 1;
  }
  // Every character but the last is walked here; the last is copied below,
  // so an escape never takes it.
  const size_t last = length - 1;
  size_t i = 0;
  while (i < last) {
    // The run up to the next "=" goes across as it is.
    const char* escape = (const char*)memchr(input + i, '=', last - i);
    const size_t run = escape != nullptr ? (size_t)(escape - (input + i)) : last - i;
    memcpy(output + out, input + i, run);
    out += run;
    i += run;
    if (i >= last) break;
    int high = (i + 1 < last) ? HexValue((unsigned char)input[i + 1]) : -1;
    int low = (i + 2 < last) ? HexValue((unsigned char)input[i + 2]) : -1;
    if (high >= 0 && low >= 0) {
      output[out++] = (char)(high * 16 + low);
      i += 3;
    } else {
      i++;  // a lone "=" is dropped
    }
  }
  output[out++] = input[last];
  output[out] = '\0';
  return 1;
}

int DecodeBase64Line(const char* input, unsigned char* output, size_t size) {
  int group[4];
  int count = 0;      // alphabet characters in the current group
  int padding = 0;    // "=" seen in the current group
  bool finished = false;  // padding complete: only white space may follow
  size_t produced = 0;

  for (const unsigned char* p = (const unsigned char*)input; *p != '\0'; p++) {
    int v = kBase64.value[*p];
    if (v == -1) continue;
    if (finished) return -1;
    if (v == -2) {
      if (count == 2 && padding == 0) {
        padding = 1;
      } else if (count == 2 && padding == 1) {
        if ((group[1] & 0x0F) != 0) return -1;
        if (produced >= size) return -1;
        output[produced++] = (unsigned char)((group[0] << 2) | (group[1] >> 4));
        finished = true;
      } else if (count == 3 && padding == 0) {
        if ((group[2] & 0x03) != 0) return -1;
        if (produced >= size) return -1;
        output[produced++] = (unsigned char)((group[0] << 2) | (group[1] >> 4));
        if (produced >= size) return -1;
        output[produced++] = (unsigned char)(((group[1] & 0x0F) << 4) | (group[2] >> 2));
        finished = true;
      } else {
        return -1;
      }
      continue;
    }
    if (v < 0 || padding != 0) return -1;
    group[count++] = v;
    if (count == 4) {
      unsigned char bytes[3] = {
          (unsigned char)((group[0] << 2) | (group[1] >> 4)),
          (unsigned char)(((group[1] & 0x0F) << 4) | (group[2] >> 2)),
          (unsigned char)(((group[2] & 0x03) << 6) | group[3])};
      for (unsigned char b : bytes) {
        if (produced >= size) return -1;
        output[produced++] = b;
      }
      count = 0;
    }
  }
  if (!finished && (count != 0 || padding != 0)) return -1;
  return (int)produced;
}

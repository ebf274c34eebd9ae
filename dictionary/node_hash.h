// dictionary/node_hash.h: the hash the TokenIndex files its nodes by.
// SipHash-1-3 under a secret drawn once per process, folded to 32 bits: no
// sender can choose tokens that pile up in one probe run, whatever order or
// texts they come in. The tokenizer keeps each token's hash beside it, so
// the look-ups and adds of a message never hash a text twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The process's hash key, set before main (or the library's load) from the
// system's random source; it never changes afterwards, since every stored
// hash (the cells, the token lists' keys) depends on it.
struct NodeHashSecret {
  uint64_t k0;
  uint64_t k1;
};
extern NodeHashSecret gNodeHashSecret;

inline uint64_t NodeHashRotate(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

inline void NodeHashRound(uint64_t* v) {
  v[0] += v[1];
  v[1] = NodeHashRotate(v[1], 13);
  v[1] ^= v[0];
  v[0] = NodeHashRotate(v[0], 32);
  v[2] += v[3];
  v[3] = NodeHashRotate(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = NodeHashRotate(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = NodeHashRotate(v[1], 17);
  v[1] ^= v[2];
  v[2] = NodeHashRotate(v[2], 32);
}

// The rounds over the whole 8-byte words of a key and the last word (the
// remaining bytes and the length), then the finish.
inline uint32_t NodeHashFinish(uint64_t* v, uint64_t last) {
  v[3] ^= last;
  NodeHashRound(v);
  v[0] ^= last;
  v[2] ^= 0xff;
  NodeHashRound(v);
  NodeHashRound(v);
  NodeHashRound(v);
  uint64_t hash = v[0] ^ v[1] ^ v[2] ^ v[3];
  return (uint32_t)(hash ^ (hash >> 32));
}

inline void NodeHashStart(uint64_t* v) {
  v[0] = gNodeHashSecret.k0 ^ 0x736f6d6570736575ull;
  v[1] = gNodeHashSecret.k1 ^ 0x646f72616e646f6dull;
  v[2] = gNodeHashSecret.k0 ^ 0x6c7967656e657261ull;
  v[3] = gNodeHashSecret.k1 ^ 0x7465646279746573ull;
}

// The whole words of a key; returns where the last, partial word starts.
inline size_t NodeHashWords(uint64_t* v, const unsigned char* bytes, size_t length) {
  size_t whole = length & ~(size_t)7;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t word;
    memcpy(&word, bytes + i, sizeof word);
    v[3] ^= word;
    NodeHashRound(v);
    v[0] ^= word;
  }
  return whole;
}

// The hash of a key as the index uses it (SipHash-1-3 under the process's
// secret, folded to 32 bits), of its first length bytes; NodeHashKey of a
// terminated text.
inline uint32_t NodeHashKeyOf(const char* text, size_t length) {
  uint64_t v[4];
  NodeHashStart(v);
  const unsigned char* bytes = (const unsigned char*)text;
  size_t whole = NodeHashWords(v, bytes, length);
  uint64_t last = (uint64_t)length << 56;
  for (size_t i = whole; i < length; i++) last |= (uint64_t)bytes[i] << (8 * (i - whole));
  return NodeHashFinish(v, last);
}
inline uint32_t NodeHashKey(const char* text) { return NodeHashKeyOf(text, strlen(text)); }

// NodeHashKeyOf for a key whose buffer may be read in whole 8-byte words up
// to the one that holds its length'th byte (whatever bytes follow the key
// there): the last word is taken in one load instead of byte by byte.
inline uint32_t NodeHashKeyPadded(const char* text, size_t length) {
  uint64_t v[4];
  NodeHashStart(v);
  const unsigned char* bytes = (const unsigned char*)text;
  size_t whole = NodeHashWords(v, bytes, length);
  uint64_t tail;
  memcpy(&tail, bytes + whole, sizeof tail);
  // The bytes in the order the byte-wise loop of NodeHashKeyOf puts them.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  tail = __builtin_bswap64(tail);
#endif
  const size_t kept = length - whole;   // 0 to 7 bytes
  tail = kept == 0 ? 0 : tail & (~0ull >> (64 - 8 * kept));
  return NodeHashFinish(v, tail | (uint64_t)length << 56);
}

// A key of NodeHashKeysPadded: its length bytes at start within one text.
struct NodeHashSpan {
  int16_t start;
  int16_t length;
};

// NodeHashKeyPadded of count keys, key i being the bytes spans[i] marks in
// text (each readable as NodeHashKeyPadded reads it), into hashes[i]. Where
// the processor has AVX2 (x86-64), keys of the same number of whole words
// are hashed four at a time, each to the very hash it has alone.
void NodeHashKeysPadded(const char* text, const NodeHashSpan* spans, int32_t count,
                        uint32_t* hashes);

// dictionary/node_hash.h: the TokenIndex, a hash index over the index nodes.
// Every node that FindOrInsertToken makes is entered here and nowhere else,
// and the release frees the nodes through it. The hash is keyed with a
// secret drawn once per process, so no sender can choose tokens that pile up
// in one probe run: whatever order or texts the tokens come in, a look-up or
// an insertion reads a short run of cells. Nothing here locks: it is used
// under the same rules as the dictionary itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct IndexNode;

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

// The hash of a key as the index uses it (SipHash-1-3 under the process's
// secret, folded to 32 bits), of its first length bytes; NodeHashKey of a
// terminated text.
inline uint32_t NodeHashKeyOf(const char* text, size_t length) {
  uint64_t v[4] = {gNodeHashSecret.k0 ^ 0x736f6d6570736575ull,
                   gNodeHashSecret.k1 ^ 0x646f72616e646f6dull,
                   gNodeHashSecret.k0 ^ 0x6c7967656e657261ull,
                   gNodeHashSecret.k1 ^ 0x7465646279746573ull};
  const unsigned char* bytes = (const unsigned char*)text;
  size_t whole = length & ~(size_t)7;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t word;
    memcpy(&word, bytes + i, sizeof word);
    v[3] ^= word;
    NodeHashRound(v);
    v[0] ^= word;
  }
  uint64_t last = (uint64_t)length << 56;
  for (size_t i = whole; i < length; i++) last |= (uint64_t)bytes[i] << (8 * (i - whole));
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
inline uint32_t NodeHashKey(const char* text) { return NodeHashKeyOf(text, strlen(text)); }

// The node whose key is text (and whose NodeHashKey is key), or null when
// no node entered since the last release has that key.
IndexNode* NodeHashFindKeyed(const char* text, uint32_t key);
// Enters a node whose key no entered node has, with its key's hash. False,
// and nothing entered, when the index holds its limit of nodes (far more
// than the slot table has slots).
bool NodeHashInsertKeyed(IndexNode* node, uint32_t key);
// Asks the processor to bring in what a NodeHashFindKeyed of each key will
// read: its cell first, then (once the cells are in) the nodes they point
// to, so the look-ups of one message wait for memory together instead of in
// turn.
void NodeHashPrefetch(const uint32_t* keys, int count);
// Frees every entered node (a node is one heap block, its key behind it)
// and empties the index.
void NodeHashRelease();

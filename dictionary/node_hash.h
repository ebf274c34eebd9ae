// dictionary/node_hash.h: a hash index over the nodes of the one TokenIndex.
// The tree stays the index of record (its shape, its walks and its release
// are as before); every node that FindOrInsertToken links into the tree of
// gDictionary is entered here as well, so a look-up finds its node in one
// short probe run instead of a walk down an unbalanced tree. Nothing here
// locks: it is used under the same rules as the tree itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct IndexNode;

// The hash of a key as the index uses it (FNV-1a over its bytes), of a
// terminated text or of its first length bytes.
inline uint32_t NodeHashKeyOf(const char* text, size_t length) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; i++) {
    hash ^= (unsigned char)text[i];
    hash *= 16777619u;
  }
  return hash;
}
inline uint32_t NodeHashKey(const char* text) { return NodeHashKeyOf(text, strlen(text)); }
// The node whose key is text, or null when no node linked since the last
// clear has that key. Only meaningful while NodeHashComplete() is true.
IndexNode* NodeHashFind(const char* text);
// The same, for a text whose NodeHashKey is known.
IndexNode* NodeHashFindKeyed(const char* text, uint32_t key);
// Enters a node just linked into the tree. A table past 7/8 full makes
// the index incomplete until the next clear; callers then walk the tree.
void NodeHashInsert(IndexNode* node);
// True while every node linked since the last clear is in the index.
bool NodeHashComplete();
// Asks the processor to bring in what a NodeHashFindKeyed of each key will
// read: its cell first, then (once the cells are in) the nodes they point
// to, so the look-ups of one message wait for memory together instead of in
// turn.
void NodeHashPrefetch(const uint32_t* keys, int count);
// Forgets every node (the tree is being released).
void NodeHashClear();

// dictionary/token_index.h: the TokenIndex, from token text to slot number.
// One object, owned by the dictionary: the root node (key "Z", a heap copy
// of its own) and a keyed hash table over every other node, whose slot
// numbers the cells hold. Every node that FindOrInsertToken makes comes from
// the index's arena (token_arena.h) and is entered in the table and nowhere
// else; the release frees the arena whole, never node by node. The hash
// (node_hash.h) is keyed with a
// secret drawn once per process, so no sender can choose tokens that pile up
// in one probe run. Nothing here locks: it is used under the same rules as
// the dictionary itself.
#pragma once

#include <cstdint>
#include <cstring>

#include "dictionary/token_arena.h"

// 262,144 cells for at most 200,000 slots; nodes are taken up to seven
// eighths full, so a probe run always ends at an empty cell.
#define QX_TOKEN_INDEX_CELLS 262144u
#define QX_TOKEN_INDEX_LIMIT (QX_TOKEN_INDEX_CELLS / 8 * 7)

struct IndexNode {
  char* key;                 // the root's is "Z"; any other node's lies behind it
  int32_t slot;              // the root's slot (-1: none); a table node's is in its cell
};

// A table node with its key's hash and its slot beside it: a look-up reads
// the slot from the cell, so the node is read only to compare its key, and
// the key and the slot's counts can be fetched side by side.
struct TokenIndexCell {
  IndexNode* node;   // null: empty cell
  uint32_t hash;
  int32_t slot;      // -1 while the node has no slot
};

struct TokenIndex {
  IndexNode root;
  TokenIndexCell cells[QX_TOKEN_INDEX_CELLS];
  uint32_t count;            // nodes in the cells
  TokenArena arena;          // the nodes, and the dictionary's texts that are no node's key
  bool prepared;             // the cells' pages are in (they stay in once brought in)
};

// Gives the root its key "Z" and no slot (the line "Insufficient memory
// available" when the copy fails, the root then without a key). Always 1.
int InitIndex(TokenIndex* index);
// The slot of text, or -1 when no node has it or the node has no slot. key
// is the text's NodeHashKey when the caller has it (null: worked out here).
int32_t FindToken(const TokenIndex* index, const char* text, const uint32_t* key = nullptr);
// The slot number of text's node, a new node (slot -1) made and entered when
// there is none. Null only when a new node could not be allocated or entered
// (the line "Insufficient memory available" printed). key as for FindToken.
// stored, when given, receives the node's copy of the text, which lives as
// long as the node (until ReleaseIndex).
int32_t* FindOrInsertToken(TokenIndex* index, const char* text, const uint32_t* key = nullptr,
                           const char** stored = nullptr);
// Asks the processor to bring in what the look-ups of the count texts whose
// NodeHashKeys are keys[0..count-1] will read: the cells first, then (once
// the cells are in) the nodes they point to, so the look-ups of one message
// wait for memory together instead of in turn. When slots is not null,
// slots[i] receives the slot of the first cell of keys[i]'s probe run that
// holds the same hash (-1: none), a guess of the slot the look-up will give
// that the caller may fetch ahead too. Changes nothing in the index.
// When starts is not null, starts[i] receives where that run's first such
// cell lies (-1: none, and so no node has the text unless the root does),
// for FindTokenFrom.
void PrefetchTokens(const TokenIndex* index, const uint32_t* keys, int32_t count, int32_t* slots,
                    int32_t* starts = nullptr);
// FindToken of text, whose NodeHashKey is key, from the start PrefetchTokens
// gave for key, the index unchanged since: the probe begins there, as the
// cells before it in the run hold other hashes. Defined here, so that a
// message's look-ups run without a call each.
inline int32_t FindTokenFrom(const TokenIndex* index, const char* text, uint32_t key,
                             int32_t start) {
  if (text == nullptr) return -1;
  const IndexNode* root = &index->root;
  if (root->key != nullptr && root->key[0] == text[0] && strcmp(root->key, text) == 0)
    return root->slot;
  if (start < 0) return -1;
  uint32_t i = (uint32_t)start & (QX_TOKEN_INDEX_CELLS - 1);
  while (const IndexNode* node = index->cells[i].node) {
    if (index->cells[i].hash == key && strcmp(node->key, text) == 0) return index->cells[i].slot;
    i = (i + 1) & (QX_TOKEN_INDEX_CELLS - 1);
  }
  return -1;
}
// Frees the arena (every node and what else was taken from it) and the
// root's key, and empties the index (the root then has no key and no slot
// until InitIndex).
void ReleaseIndex(TokenIndex* index);

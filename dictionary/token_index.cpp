// dictionary/token_index.cpp: the TokenIndex, the root node and the hash table.
// Open addressing with linear probing over the index's fixed table of
// 262,144 cells (inside the dictionary, like the slot table: a load
// allocates nothing for it). A cell holds the node, its key's 32-bit hash
// and its slot side by side, so a probe touches one cache line and compares
// texts only when the hashes agree; the slot number handed out for a node
// points into its cell, which never moves. A full table of 200,000 slots fills 76 % of the
// cells; nodes are taken up to seven eighths full and refused beyond, so a
// probe run always ends at an empty cell. Nodes come from the index's arena
// and go with it; a node that cannot be allocated is never entered.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dictionary/node_hash.h"
#include "dictionary/token_index.h"
#include "platform/system.h"

namespace {

// A node carries its key just behind it, so a look-up touches one block per
// node.
char* InlineKey(IndexNode* node) { return (char*)(node + 1); }

TokenIndexCell* FindCell(const TokenIndex* index, const char* text, uint32_t hash) {
  if (index->count == 0) return nullptr;
  uint32_t i = hash & (QX_TOKEN_INDEX_CELLS - 1);
  while (IndexNode* node = index->cells[i].node) {
    if (index->cells[i].hash == hash && strcmp(node->key, text) == 0)
      return const_cast<TokenIndexCell*>(&index->cells[i]);
    i = (i + 1) & (QX_TOKEN_INDEX_CELLS - 1);
  }
  return nullptr;
}

// Enters a node whose key no entered node has, without a slot; its cell, or
// null and nothing entered when the table holds its limit of nodes.
TokenIndexCell* EnterCell(TokenIndex* index, IndexNode* node, uint32_t hash) {
  if (index->count >= QX_TOKEN_INDEX_LIMIT) return nullptr;
  if (!index->prepared) {
    // The first entry: the table is all zero until now.
    QxPrefaultZeroTable(index->cells, sizeof index->cells);
    index->prepared = true;
  }
  uint32_t i = hash & (QX_TOKEN_INDEX_CELLS - 1);
  while (index->cells[i].node != nullptr) i = (i + 1) & (QX_TOKEN_INDEX_CELLS - 1);
  index->cells[i].node = node;
  index->cells[i].hash = hash;
  index->cells[i].slot = -1;
  index->count++;
  return &index->cells[i];
}

// The slot number of text's node: the root's when the text is its key, else
// the one in the table's cell, or null when no node has the text. The node's
// key goes to stored when that is not null.
int32_t* FindSlot(const TokenIndex* index, const char* text, uint32_t hash,
                  const char** stored = nullptr) {
  const IndexNode* root = &index->root;
  if (root->key != nullptr && root->key[0] == text[0] && strcmp(root->key, text) == 0) {
    if (stored != nullptr) *stored = root->key;
    return const_cast<int32_t*>(&root->slot);
  }
  TokenIndexCell* cell = FindCell(index, text, hash);
  if (cell == nullptr) return nullptr;
  if (stored != nullptr) *stored = cell->node->key;
  return &cell->slot;
}

}  // namespace

int InitIndex(TokenIndex* index) {
  IndexNode* root = &index->root;
  root->key = (char*)malloc(2);
  if (root->key == nullptr) {
    printf("Insufficient memory available\n");
  } else {
    memcpy(root->key, "Z", 2);
  }
  root->slot = -1;
  return 1;
}

int32_t FindToken(const TokenIndex* index, const char* text, const uint32_t* key) {
  if (text == nullptr) return -1;
  const int32_t* slot = FindSlot(index, text, key != nullptr ? *key : NodeHashKey(text));
  return slot != nullptr ? *slot : -1;
}

int32_t* FindOrInsertToken(TokenIndex* index, const char* text, const uint32_t* key,
                           const char** stored) {
  if (text == nullptr) return nullptr;
  uint32_t hash = key != nullptr ? *key : NodeHashKey(text);
  int32_t* known = FindSlot(index, text, hash, stored);
  if (known != nullptr) return known;
  size_t length = strlen(text);
  IndexNode* fresh = (IndexNode*)TokenArenaTake(&index->arena, sizeof(IndexNode) + length + 1);
  if (fresh == nullptr) {
    printf("Insufficient memory available\n");
    return nullptr;
  }
  fresh->key = InlineKey(fresh);
  memcpy(fresh->key, text, length + 1);
  fresh->slot = -1;
  // The table refuses a node only past 229,376 of them, which nodes left
  // without a slot by failed copies alone could reach: as out of memory.
  // (Its room in the arena stays taken until the release.)
  TokenIndexCell* cell = EnterCell(index, fresh, hash);
  if (cell == nullptr) {
    printf("Insufficient memory available\n");
    return nullptr;
  }
  if (stored != nullptr) *stored = fresh->key;
  return &cell->slot;
}

void PrefetchTokens(const TokenIndex* index, const uint32_t* keys, int32_t count, int32_t* slots,
                    int32_t* starts) {
  if (keys == nullptr || count <= 0) return;
  if (index->count == 0) {
    for (int32_t i = 0; i < count; i++) {
      if (slots != nullptr) slots[i] = -1;
      if (starts != nullptr) starts[i] = -1;
    }
    return;
  }
  for (int32_t i = 0; i < count; i++) {
    __builtin_prefetch(&index->cells[keys[i] & (QX_TOKEN_INDEX_CELLS - 1)]);
  }
  for (int32_t i = 0; i < count; i++) {
    // The run as far as the first cell with the same hash: the node whose
    // key the look-up will compare.
    int32_t slot = -1;
    int32_t start = -1;
    uint32_t at = keys[i] & (QX_TOKEN_INDEX_CELLS - 1);
    while (const IndexNode* node = index->cells[at].node) {
      if (index->cells[at].hash == keys[i]) {
        __builtin_prefetch(node);
        slot = index->cells[at].slot;
        start = (int32_t)at;
        break;
      }
      at = (at + 1) & (QX_TOKEN_INDEX_CELLS - 1);
    }
    if (slots != nullptr) slots[i] = slot;
    if (starts != nullptr) starts[i] = start;
  }
}

void ReleaseIndex(TokenIndex* index) {
  // An empty table is left untouched, so its pages are never brought in.
  if (index->count != 0) {
    memset(index->cells, 0, sizeof index->cells);
    index->count = 0;
  }
  TokenArenaRelease(&index->arena);
  free(index->root.key);
  index->root.key = nullptr;
  index->root.slot = -1;
}

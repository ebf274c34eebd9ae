// dictionary/token_index.cpp: the TokenIndex, the root node and the hash table.
// Open addressing with linear probing over the index's fixed table of
// 262,144 cells (inside the dictionary, like the slot table: a load
// allocates nothing for it). A cell holds the node and its key's 32-bit hash
// side by side, so a probe touches one cache line and compares texts only
// when the hashes agree. A full table of 200,000 slots fills 76 % of the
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

IndexNode* FindCell(const TokenIndex* index, const char* text, uint32_t hash) {
  if (index->count == 0) return nullptr;
  uint32_t i = hash & (QX_TOKEN_INDEX_CELLS - 1);
  while (IndexNode* node = index->cells[i].node) {
    if (index->cells[i].hash == hash && strcmp(node->key, text) == 0) return node;
    i = (i + 1) & (QX_TOKEN_INDEX_CELLS - 1);
  }
  return nullptr;
}

// Enters a node whose key no entered node has; false, and nothing entered,
// when the table holds its limit of nodes.
bool EnterCell(TokenIndex* index, IndexNode* node, uint32_t hash) {
  if (index->count >= QX_TOKEN_INDEX_LIMIT) return false;
  if (!index->prepared) {
    // The first entry: the table is all zero until now.
    QxPrefaultZeroTable(index->cells, sizeof index->cells);
    index->prepared = true;
  }
  uint32_t i = hash & (QX_TOKEN_INDEX_CELLS - 1);
  while (index->cells[i].node != nullptr) i = (i + 1) & (QX_TOKEN_INDEX_CELLS - 1);
  index->cells[i].node = node;
  index->cells[i].hash = hash;
  index->count++;
  return true;
}

// The node of text: the root when the text is its key, else the table's
// node, or null.
IndexNode* FindNode(const TokenIndex* index, const char* text, uint32_t hash) {
  const IndexNode* root = &index->root;
  if (root->key != nullptr && root->key[0] == text[0] && strcmp(root->key, text) == 0) {
    return const_cast<IndexNode*>(root);
  }
  return FindCell(index, text, hash);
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
  IndexNode* node = FindNode(index, text, key != nullptr ? *key : NodeHashKey(text));
  return node != nullptr ? node->slot : -1;
}

int32_t* FindOrInsertToken(TokenIndex* index, const char* text, const uint32_t* key,
                           const char** stored) {
  if (text == nullptr) return nullptr;
  uint32_t hash = key != nullptr ? *key : NodeHashKey(text);
  IndexNode* known = FindNode(index, text, hash);
  if (known != nullptr) {
    if (stored != nullptr) *stored = known->key;
    return &known->slot;
  }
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
  if (!EnterCell(index, fresh, hash)) {
    printf("Insufficient memory available\n");
    return nullptr;
  }
  if (stored != nullptr) *stored = fresh->key;
  return &fresh->slot;
}

void PrefetchTokens(const TokenIndex* index, const uint32_t* keys, int32_t count) {
  if (keys == nullptr || count <= 0 || index->count == 0) return;
  for (int32_t i = 0; i < count; i++) {
    __builtin_prefetch(&index->cells[keys[i] & (QX_TOKEN_INDEX_CELLS - 1)]);
  }
  for (int32_t i = 0; i < count; i++) {
    IndexNode* node = index->cells[keys[i] & (QX_TOKEN_INDEX_CELLS - 1)].node;
    if (node != nullptr) __builtin_prefetch(node);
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

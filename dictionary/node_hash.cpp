// dictionary/node_hash.cpp: the hash index beside the TokenIndex tree.
// Open addressing with linear probing over one fixed table of 262,144 cells
// (static, like the slot table: a load allocates nothing for it). A cell
// holds the node and its key's 32-bit hash side by side, so a probe touches
// one cache line and compares texts only when the hashes agree. A full
// table of 200,000 slots fills 76 % of the cells; the index takes nodes up
// to seven eighths full, and past that it is marked incomplete and every
// look-up walks the tree until the next release.
#include <cstdint>
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/node_hash.h"
#include "platform/system.h"

namespace {

#define QX_NODE_HASH_CELLS 262144u
#define QX_NODE_HASH_LIMIT (QX_NODE_HASH_CELLS / 8 * 7)

struct NodeHashCell {
  IndexNode* node;   // null: empty cell
  uint32_t hash;
};

struct NodeHashTable {
  NodeHashCell cells[QX_NODE_HASH_CELLS];
  uint32_t count;
  bool incomplete;     // a node could not be entered since the last clear
};

NodeHashTable gTable;
bool gTablePrepared = false;   // its pages are in (they stay in once brought in)

}  // namespace

IndexNode* NodeHashFind(const char* text) {
  if (gTable.count == 0 || text == nullptr) return nullptr;
  return NodeHashFindKeyed(text, NodeHashKey(text));
}

IndexNode* NodeHashFindKeyed(const char* text, uint32_t hash) {
  if (gTable.count == 0 || text == nullptr) return nullptr;
  uint32_t i = hash & (QX_NODE_HASH_CELLS - 1);
  while (IndexNode* node = gTable.cells[i].node) {
    if (gTable.cells[i].hash == hash && node->key != nullptr && strcmp(node->key, text) == 0)
      return node;
    i = (i + 1) & (QX_NODE_HASH_CELLS - 1);
  }
  return nullptr;
}

void NodeHashInsert(IndexNode* node) {
  if (gTable.incomplete || node == nullptr || node->key == nullptr) return;
  if (gTable.count >= QX_NODE_HASH_LIMIT) {
    gTable.incomplete = true;
    return;
  }
  if (!gTablePrepared) {
    // The first entry: the table is all zero until now.
    QxPrefaultZeroTable(gTable.cells, sizeof gTable.cells);
    gTablePrepared = true;
  }
  uint32_t hash = NodeHashKey(node->key);
  uint32_t i = hash & (QX_NODE_HASH_CELLS - 1);
  while (gTable.cells[i].node != nullptr) i = (i + 1) & (QX_NODE_HASH_CELLS - 1);
  gTable.cells[i].node = node;
  gTable.cells[i].hash = hash;
  gTable.count++;
}

void NodeHashPrefetch(const uint32_t* keys, int count) {
  if (gTable.count == 0) return;
  for (int i = 0; i < count; i++) __builtin_prefetch(&gTable.cells[keys[i] & (QX_NODE_HASH_CELLS - 1)]);
  for (int i = 0; i < count; i++) {
    IndexNode* node = gTable.cells[keys[i] & (QX_NODE_HASH_CELLS - 1)].node;
    if (node != nullptr) __builtin_prefetch(node);
  }
}

bool NodeHashComplete() { return !gTable.incomplete; }

void NodeHashClear() {
  // Only cells that were filled need clearing; an empty table is left
  // untouched, so its pages are never brought in.
  if (gTable.count > 0) memset(gTable.cells, 0, sizeof gTable.cells);
  gTable.count = 0;
  gTable.incomplete = false;
}

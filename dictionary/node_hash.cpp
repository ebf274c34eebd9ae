// dictionary/node_hash.cpp: the TokenIndex's hash table.
// Open addressing with linear probing over one fixed table of 262,144 cells
// (static, like the slot table: a load allocates nothing for it). A cell
// holds the node and its key's 32-bit hash side by side, so a probe touches
// one cache line and compares texts only when the hashes agree. A full
// table of 200,000 slots fills 76 % of the cells; the index takes nodes up
// to seven eighths full and refuses more, so a probe run always ends at an
// empty cell. The keyed hash spreads any set of texts evenly: the expected
// run stays short whatever a sender puts in its messages.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>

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
};

NodeHashTable gTable;
bool gTablePrepared = false;   // its pages are in (they stay in once brought in)

// A 64-bit mix (splitmix64's finaliser) for the fallback below.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The secret comes from the system's random source; should that be
// missing, the clock and the addresses the loader chose still make it differ
// from run to run.
NodeHashSecret DrawSecret() {
  int local = 0;
  uint64_t k0 = Mix((uint64_t)std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t k1 = Mix(k0 ^ (uint64_t)(uintptr_t)&local ^ ((uint64_t)(uintptr_t)&gTable << 17));
  try {
    std::random_device source;
    for (int i = 0; i < 2; i++) {
      k0 = (k0 << 32 | k0 >> 32) ^ (uint64_t)source();
      k1 = (k1 << 32 | k1 >> 32) ^ (uint64_t)source();
    }
  } catch (const std::exception&) {
    // Keep the fallback.
  }
  return NodeHashSecret{k0, k1};
}

}  // namespace

NodeHashSecret gNodeHashSecret = DrawSecret();

IndexNode* NodeHashFindKeyed(const char* text, uint32_t hash) {
  if (gTable.count == 0 || text == nullptr) return nullptr;
  uint32_t i = hash & (QX_NODE_HASH_CELLS - 1);
  while (IndexNode* node = gTable.cells[i].node) {
    if (gTable.cells[i].hash == hash && strcmp(node->key, text) == 0) return node;
    i = (i + 1) & (QX_NODE_HASH_CELLS - 1);
  }
  return nullptr;
}

bool NodeHashInsertKeyed(IndexNode* node, uint32_t hash) {
  if (node == nullptr || node->key == nullptr) return false;
  if (gTable.count >= QX_NODE_HASH_LIMIT) return false;
  if (!gTablePrepared) {
    // The first entry: the table is all zero until now.
    QxPrefaultZeroTable(gTable.cells, sizeof gTable.cells);
    gTablePrepared = true;
  }
  uint32_t i = hash & (QX_NODE_HASH_CELLS - 1);
  while (gTable.cells[i].node != nullptr) i = (i + 1) & (QX_NODE_HASH_CELLS - 1);
  gTable.cells[i].node = node;
  gTable.cells[i].hash = hash;
  gTable.count++;
  return true;
}

void NodeHashPrefetch(const uint32_t* keys, int count) {
  if (gTable.count == 0) return;
  for (int i = 0; i < count; i++) __builtin_prefetch(&gTable.cells[keys[i] & (QX_NODE_HASH_CELLS - 1)]);
  for (int i = 0; i < count; i++) {
    IndexNode* node = gTable.cells[keys[i] & (QX_NODE_HASH_CELLS - 1)].node;
    if (node != nullptr) __builtin_prefetch(node);
  }
}

void NodeHashRelease() {
  // An empty table is left untouched, so its pages are never brought in.
  if (gTable.count == 0) return;
  for (uint32_t i = 0; i < QX_NODE_HASH_CELLS; i++) free(gTable.cells[i].node);
  memset(gTable.cells, 0, sizeof gTable.cells);
  gTable.count = 0;
}

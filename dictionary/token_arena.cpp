// dictionary/token_arena.cpp: blocks carved from the front, freed together.
// Blocks start at 64 KB and double up to 1 MB, so a small dictionary holds
// little and a full one about a dozen blocks; a request larger than a block
// gets a block of its own, and the block in use keeps its room. Under
// AddressSanitizer the unused room stays poisoned, so a write past a text is
// still caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QX_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QX_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QX_POISON(address, size) ((void)(address), (void)(size))
#define QX_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

#include "dictionary/token_arena.h"

struct TokenArenaBlock {
  TokenArenaBlock* next;
  size_t size;               // bytes of the block, this header included
};

namespace {

const size_t kHeader = (sizeof(TokenArenaBlock) + 15) & ~(size_t)15;
const size_t kFirstBlock = 64 * 1024;
const size_t kLargestBlock = 1024 * 1024;

char* DataOf(TokenArenaBlock* block) { return (char*)block + kHeader; }

TokenArenaBlock* NewBlock(size_t size) {
  TokenArenaBlock* block = (TokenArenaBlock*)malloc(size);
  if (block == nullptr) return nullptr;
  block->size = size;
  QX_POISON(DataOf(block), size - kHeader);
  return block;
}

}  // namespace

void* TokenArenaTake(TokenArena* arena, size_t size) {
  if (size > SIZE_MAX - kHeader - 8) return nullptr;
  size_t rounded = (size + 7) & ~(size_t)7;
  if (rounded > arena->room) {
    size_t blockSize = arena->nextBlockSize != 0 ? arena->nextBlockSize : kFirstBlock;
    if (rounded > blockSize - kHeader) {
      // A block of its own, behind the one in use, which keeps its room.
      TokenArenaBlock* own = NewBlock(kHeader + rounded);
      if (own == nullptr) return nullptr;
      if (arena->blocks != nullptr) {
        own->next = arena->blocks->next;
        arena->blocks->next = own;
      } else {
        own->next = nullptr;
        arena->blocks = own;
        arena->next = nullptr;
        arena->room = 0;
      }
      QX_UNPOISON(DataOf(own), size);
      return DataOf(own);
    }
    TokenArenaBlock* block = NewBlock(blockSize);
    if (block == nullptr) return nullptr;
    block->next = arena->blocks;
    arena->blocks = block;
    arena->next = DataOf(block);
    arena->room = blockSize - kHeader;
    arena->nextBlockSize = blockSize < kLargestBlock ? blockSize * 2 : blockSize;
  }
  char* taken = arena->next;
  arena->next += rounded;
  arena->room -= rounded;
  QX_UNPOISON(taken, size);
  return taken;
}

void TokenArenaRelease(TokenArena* arena) {
  TokenArenaBlock* block = arena->blocks;
  while (block != nullptr) {
    TokenArenaBlock* next = block->next;
    QX_UNPOISON(DataOf(block), block->size - kHeader);
    free(block);
    block = next;
  }
  arena->blocks = nullptr;
  arena->next = nullptr;
  arena->room = 0;
  arena->nextBlockSize = 0;
}

void TokenArenaUsage(const TokenArena* arena, size_t* blocks, size_t* bytes) {
  *blocks = 0;
  *bytes = 0;
  for (const TokenArenaBlock* block = arena->blocks; block != nullptr; block = block->next) {
    (*blocks)++;
    *bytes += block->size;
  }
}

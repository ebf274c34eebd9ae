// dictionary/token_arena.h: the storage of one load's index nodes and texts.
// Space is carved from the front of large blocks and never given back piece
// by piece: the whole arena goes at once when the index is released, so a
// release costs one free per block (a dozen for a full table), not one per
// token. A zeroed TokenArena is an empty one. Nothing here locks: it is used
// under the same rules as the index that owns it.
#pragma once

#include <cstddef>

struct TokenArenaBlock;

struct TokenArena {
  TokenArenaBlock* blocks;   // the newest first; null when the arena is empty
  char* next;                // the free room of the newest block
  size_t room;
  size_t nextBlockSize;      // 0 until the first block
};

// size bytes aligned for a pointer, valid until TokenArenaRelease; null (and
// the arena as it was) when no block could be allocated for them.
void* TokenArenaTake(TokenArena* arena, size_t size);
// Frees every block and leaves the arena empty.
void TokenArenaRelease(TokenArena* arena);
// The arena's blocks, and their bytes with the headers (what it holds of
// memory).
void TokenArenaUsage(const TokenArena* arena, size_t* blocks, size_t* bytes);

// tests/dictionary/token_arena_test.cpp: the arena that holds the index's nodes and
// texts: pieces that are aligned and never overlap whatever their sizes, a
// piece larger than a block without losing the room of the block in use, a
// refused size, and a release that empties the arena for reuse.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dictionary/token_arena.h"

namespace {

struct Piece {
  char* at;
  size_t size;
  char fill;
};

TEST(TokenArena, PiecesAreAlignedApartAndKeptUntilTheRelease) {
  TokenArena arena{};
  std::vector<Piece> pieces;
  // Small pieces across several blocks, with pieces larger than any block
  // among them.
  const size_t sizes[] = {1, 7, 8, 9, 17, 63, 300, 200000, 5, 3000000, 24};
  for (int round = 0; round < 400; round++) {
    for (size_t size : sizes) {
      if (size > 100000 && round % 100 != 0) continue;
      char* at = (char*)TokenArenaTake(&arena, size);
      ASSERT_NE(at, nullptr) << size;
      EXPECT_EQ((uintptr_t)at % alignof(void*), 0u) << size;
      char fill = (char)('a' + pieces.size() % 26);
      memset(at, fill, size);
      pieces.push_back(Piece{at, size, fill});
    }
  }
  for (const Piece& piece : pieces) {
    ASSERT_EQ(std::string(piece.at, piece.size), std::string(piece.size, piece.fill));
  }
  size_t blocks = 0;
  size_t held = 0;
  TokenArenaUsage(&arena, &blocks, &held);
  size_t asked = 0;
  for (const Piece& piece : pieces) asked += piece.size;
  EXPECT_GE(held, asked);
  // The blocks waste little: at most the round-up of each piece and the
  // unused end of a block each time the next piece did not fit.
  EXPECT_LE(held, asked + pieces.size() * 8 + 64 * 1024 * 8);

  TokenArenaRelease(&arena);
  EXPECT_EQ(arena.blocks, nullptr);
  TokenArenaUsage(&arena, &blocks, &held);
  EXPECT_EQ(blocks, 0u);
  EXPECT_EQ(held, 0u);
  char* again = (char*)TokenArenaTake(&arena, 10);
  ASSERT_NE(again, nullptr);
  memcpy(again, "reusable!", 10);
  EXPECT_STREQ(again, "reusable!");
  TokenArenaRelease(&arena);
}

TEST(TokenArena, LargePieceLeavesTheRoomOfTheBlockInUse) {
  TokenArena arena{};
  ASSERT_NE(TokenArenaTake(&arena, 16), nullptr);
  char* next = arena.next;
  size_t room = arena.room;
  ASSERT_NE(TokenArenaTake(&arena, 1 << 20), nullptr);
  EXPECT_EQ(arena.next, next);
  EXPECT_EQ(arena.room, room);
  EXPECT_EQ((char*)TokenArenaTake(&arena, 16), next);
  TokenArenaRelease(&arena);
}

TEST(TokenArena, SizeBeyondAnyBlockIsRefusedAndChangesNothing) {
  TokenArena arena{};
  ASSERT_NE(TokenArenaTake(&arena, 16), nullptr);
  TokenArena before = arena;
  for (size_t size : {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX - 23}) {
    EXPECT_EQ(TokenArenaTake(&arena, size), nullptr) << size;
    EXPECT_EQ(arena.blocks, before.blocks);
    EXPECT_EQ(arena.next, before.next);
    EXPECT_EQ(arena.room, before.room);
  }
  TokenArenaRelease(&arena);
}

}  // namespace

// dictionary/counts.h: token counts and message totals kept in range.
// A count or total is a number of messages or occurrences: never below 0 and
// never above 2,147,483,647. A value read from a file outside that range is
// taken as the nearer bound, and an addition is made in 64 bits and stops at
// the top, so no count ever wraps or overflows.
#pragma once

#include <cstdint>

#define QX_COUNT_MAX INT32_MAX

// A value read from a file, as the count it stands for.
inline int32_t CountInRange(int64_t value) {
  if (value < 0) return 0;
  if (value > QX_COUNT_MAX) return QX_COUNT_MAX;
  return (int32_t)value;
}

// count + added, held within 0..2,147,483,647.
inline int32_t AddCounts(int32_t count, int32_t added) {
  return CountInRange((int64_t)count + (int64_t)added);
}

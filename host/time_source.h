// host/time_source.h: the calendar clock behind CurrentTimeSeconds.
// A test seam: the filter never sets it, and the only setter,
// SetTimeSourceForTests, lives in host/time_seams.cpp, which is built into
// the test library alone (qxseams), never into the plug-in.
#pragma once

#include <atomic>
#include <cstdint>

typedef uint32_t (*QxTimeSource)();

// Null: the real clock.
extern std::atomic<QxTimeSource> gTimeSource;

// Tests only: replaces the clock (null puts the real clock back).
void SetTimeSourceForTests(QxTimeSource source);

// host/process_state.cpp: the process-wide flags of the request flow.
// Plain atomics shared by every host thread. The update mutex handle, made at
// process attach and closed at detach, lives in SERVICES/Library/update_mutex.
#include <atomic>
#include <cstdint>

#include "host/entry_points.h"

std::atomic<int32_t> gAutoTrainBusy{0};
std::atomic<uint32_t> gLastDrainTime{0};

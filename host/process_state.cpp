// host/process_state.cpp: the process-wide flags of the request flow.
// Plain atomics shared by every host thread; the update mutex handle is made
// at process attach and closed at detach.
#include <atomic>
#include <cstdint>

#include "host/entry_points.h"

QxMutexHandle gUpdateMutex = nullptr;
std::atomic<int32_t> gAutoTrainBusy{0};
std::atomic<uint32_t> gLastDrainTime{0};

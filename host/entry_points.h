// host/entry_points.h: the three exports and the per-request flow.
// The exports always return 1 and never let an exception reach the host; the
// only failure the host sees is "<RESULT>FAIL</RESULT>".
#pragma once

#include <atomic>
#include <cstdint>

#include "SERVICES/Library/update_mutex.h"
#include "dictionary/dictionary.h"
#include "platform/module.h"
#include "platform/mutex.h"

#if defined(_WIN32)
#define QX_EXPORT extern "C" __declspec(dllexport)
#define QX_CALL __stdcall
#else
#define QX_EXPORT extern "C" __attribute__((visibility("default")))
#define QX_CALL
#endif

QX_EXPORT int32_t QX_CALL QX_Initialize(const char* request, void* unused1, void* unused2, void* unused3);
QX_EXPORT int32_t QX_CALL QX_Execute(const char* request, void* unused, char* result, int32_t* resultLength);
QX_EXPORT int32_t QX_CALL QX_CleanUp(void* unused1, void* unused2, void* unused3, void* unused4);

extern std::atomic<int32_t> gAutoTrainBusy;
extern std::atomic<uint32_t> gLastDrainTime;

int ProcessMessageRequest(TokenDictionary* dictionary, const char* request, char* result,
                          int32_t* resultLength);
int UnloadDictionary();
uint32_t CurrentTimeSeconds();

// 1 for a "TRAIN-HAM" request, 2 for "TRAIN-SPAM" (whole <ACTION> value, any
// letter case), 0 for every other request (a classification). The host
// program uses the same test to know which requests get no result text.
int RequestTrainingClass(const char* request);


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

// The exports are declared once, in the public header that hosts include;
// here it is read with the export attribute, so what a host compiles against
// is what the library exports.
#if defined(_WIN32)
#define QXBAYES_API __declspec(dllexport)
#else
#define QXBAYES_API __attribute__((visibility("default")))
#endif
#include "host/qxbayes.h"

#define QX_EXPORT extern "C" QXBAYES_API
#define QX_CALL QXBAYES_CALL

extern std::atomic<int32_t> gAutoTrainBusy;
extern std::atomic<uint32_t> gLastDrainTime;

int ProcessMessageRequest(TokenDictionary* dictionary, const char* request, char* result,
                          int32_t* resultLength);
int UnloadDictionary();
uint32_t CurrentTimeSeconds();

// True for a training request, its class then in *trainingClass (when not
// null): QX_CLASS_HAM for "TRAIN-HAM", QX_CLASS_SPAM for "TRAIN-SPAM" (the
// whole <ACTION> value, any letter case). False for every other request (a
// classification). The host program uses the same test to know which
// requests get no result text.
bool RequestTrainingClass(const char* request, TrainingClass* trainingClass = nullptr);


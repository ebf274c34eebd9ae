// milter/verdict.h: what a result text means for the message.
// The header value is the text between <SP> and </SP> of the result, as the
// filter's own markup would have written it; the thresholds compare that
// percentage with whole numbers, and 0 turns a threshold off.
#pragma once

#include <cstddef>

#include "milter/settings.h"

enum Verdict { VERDICT_ACCEPT = 0, VERDICT_QUARANTINE = 1, VERDICT_REJECT = 2 };

// False for "<RESULT>FAIL</RESULT>" and for any text without a percentage;
// otherwise the percentage as written (cut to size - 1) and as a number.
bool ResultPercentage(const char* result, char* text, size_t size, double* percentage);
// Reject at or above the reject threshold, else hold at or above the
// quarantine threshold, else accept.
Verdict DecideVerdict(double percentage, const MilterSettings& settings);

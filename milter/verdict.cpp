// milter/verdict.cpp: the percentage of a result text and the action it asks.
// The percentage is read with the "C" number rules whatever the locale, since
// the filter writes it with a decimal point.
#include <cstring>

#include "SERVICES/Library/c_locale.h"
#include "milter/verdict.h"

namespace {

// Digits with at most one decimal point, as "%f" writes them.
bool ParsePercentage(const char* text, double* value) {
  bool digits = false;
  bool point = false;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at >= '0' && *at <= '9') {
      digits = true;
    } else if (*at == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digits) return false;
  *value = QxParseDouble(text, nullptr);
  return true;
}

}  // namespace

bool ResultPercentage(const char* result, char* text, size_t size, double* percentage) {
  if (size == 0) return false;
  text[0] = '\0';
  const char* open = strstr(result, "<SP>");
  if (open == nullptr) return false;
  open += 4;
  const char* close = strstr(open, "</SP>");
  if (close == nullptr) return false;
  size_t length = (size_t)(close - open);
  if (length >= size) length = size - 1;
  memcpy(text, open, length);
  text[length] = '\0';
  return ParsePercentage(text, percentage);
}

Verdict DecideVerdict(double percentage, const MilterSettings& settings) {
  if (settings.rejectPercentage != 0 && percentage >= (double)settings.rejectPercentage)
    return VERDICT_REJECT;
  if (settings.quarantinePercentage != 0 && percentage >= (double)settings.quarantinePercentage)
    return VERDICT_QUARANTINE;
  return VERDICT_ACCEPT;
}

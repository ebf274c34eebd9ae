// host/request_action.cpp: which requests ask for training.
// Kept apart from the exports so that the host program can use the same test
// without taking in the filter: it depends on the text utilities alone.
#include <cstring>

#include "SERVICES/Library/text_utils.h"
#include "host/entry_points.h"

namespace {

// True when value is exactly word, ASCII letter case ignored.
bool EqualsNoCase(const char* value, const char* word) {
  if (strlen(value) != strlen(word)) return false;
  return FindNoCase(value, word, -1, -1) == value;
}

}  // namespace

int RequestTrainingClass(const char* request) {
  if (request == nullptr) return 0;
  char action[QX_PATH_SIZE] = "";
  ExtractTag(request, "<ACTION>", "</ACTION>", action, sizeof action);
  if (EqualsNoCase(action, "TRAIN-HAM")) return 1;
  if (EqualsNoCase(action, "TRAIN-SPAM")) return 2;
  return 0;
}

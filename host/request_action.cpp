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

bool RequestTrainingClass(const char* request, TrainingClass* trainingClass) {
  if (request == nullptr) return false;
  char action[QX_PATH_SIZE] = "";
  ExtractTag(request, "<ACTION>", "</ACTION>", action, sizeof action);
  TrainingClass asked;
  if (EqualsNoCase(action, "TRAIN-HAM")) {
    asked = QX_CLASS_HAM;
  } else if (EqualsNoCase(action, "TRAIN-SPAM")) {
    asked = QX_CLASS_SPAM;
  } else {
    return false;
  }
  if (trainingClass != nullptr) *trainingClass = asked;
  return true;
}

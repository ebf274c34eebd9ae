// bench/request_bench.cpp: where one classification request spends its time,
// on one thread. Loads the dictionary as QX_Initialize does, then for every
// message file named on standard input (one path per line) times the whole
// request (QX_Execute, with the markup the registry asks for) and, apart,
// the steps of the classification: ReadMessage, TokenizeForScoring, and the
// step under the dictionary lock (taking it shared, ScoreTokens, giving it
// back). Prints the mean per message of each step and the share of the
// locked step in a request: threads of one process overlap in it, and only
// a training, drain or reload keeps them out of it.
// The filter's own lines go to standard output; the figures go to standard
// error. Usage: request_bench DICTIONARY < paths
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SERVICES/Library/dictionary_lock.h"
#include "SERVICES/Library/xSharedLock.h"
#include "bench/path_list.h"
#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "host/entry_points.h"
#include "scoring/score.h"

namespace {

using Clock = std::chrono::steady_clock;

double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

MessageTokenList gList;

struct StepTimes {
  double read = 0, tokenize = 0, locked = 0;
};

// The steps of one classification, as ClassifyMessage runs them.
bool TimeSteps(const std::string& path, StepTimes* times) {
  MessageTokenList* list = &gList;
  list->text[0] = '\0';
  list->textLength = 0;
  list->distinctCount = 0;
  list->entriesUsed = 0;
  list->trainingClass = QX_CLASS_HAM;
  snprintf(list->path, sizeof list->path, "%s", path.c_str());
  ScoreResult score;
  memset(&score, 0, sizeof score);
  score.spamProbability = 0.4;

  Clock::time_point start = Clock::now();
  if (!ReadMessage(list)) return false;
  times->read += MicrosecondsSince(start);
  start = Clock::now();
  TokenizeForScoring(list, &gTokenizerState, &score);
  times->tokenize += MicrosecondsSince(start);
  start = Clock::now();
  {
    xSharedLock lock(&gDictionaryLock);
    if (DictionaryLoaded(&gDictionary)) ScoreTokens(&gDictionary, list, &score);
  }
  times->locked += MicrosecondsSince(start);
  FreeMessageTokens(list);
  list->entriesUsed = 0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: request_bench DICTIONARY < paths\n");
    return 1;
  }
  std::vector<std::string> paths = ReadPathList(stdin);
  if (paths.empty()) {
    fprintf(stderr, "request_bench: no message files on standard input\n");
    return 1;
  }
  OnProcessAttach();
  std::string init = std::string("<FILENAME>") + argv[1] + "</FILENAME>";
  QX_Initialize(init.c_str(), nullptr, nullptr, nullptr);
  if (!DictionaryLoaded(&gDictionary)) {
    fprintf(stderr, "request_bench: the dictionary %s did not load\n", argv[1]);
    return 1;
  }

  // Each pass once untimed, so that the files are in the page cache.
  StepTimes steps;
  for (const std::string& path : paths) TimeSteps(path, &steps);
  steps = StepTimes();
  double requests = 0;
  size_t classified = 0;
  for (const std::string& path : paths) {
    std::string request = "<FILENAME>" + path + "</FILENAME>";
    char result[1024];
    int32_t length = 0;
    Clock::time_point start = Clock::now();
    QX_Execute(request.c_str(), nullptr, result, &length);
    requests += MicrosecondsSince(start);
    if (TimeSteps(path, &steps)) classified++;
  }
  QX_CleanUp(nullptr, nullptr, nullptr, nullptr);
  fflush(stdout);

  double n = (double)paths.size();
  double request = requests / n;
  double locked = steps.locked / n;
  fprintf(stderr, "messages: %zu (%zu read)\n", paths.size(), classified);
  fprintf(stderr, "request: %.2f us per message\n", request);
  fprintf(stderr, "read: %.2f us per message\n", steps.read / n);
  fprintf(stderr, "tokenize: %.2f us per message\n", steps.tokenize / n);
  fprintf(stderr, "locked: %.2f us per message\n", locked);
  fprintf(stderr, "locked share: %.1f %% of a request, under the dictionary lock held shared\n",
          request > 0 ? 100.0 * locked / request : 0.0);
  OnProcessDetach();
  return 0;
}

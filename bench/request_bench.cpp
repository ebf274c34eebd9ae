// bench/request_bench.cpp: where one classification request spends its time,
// on one thread. For every message file named on standard input (one path
// per line) it times the whole request (QX_Execute, with the markup the
// registry asks for) and, apart, the steps of the classification:
// ReadMessage, TokenizeForScoring, and the step under the dictionary lock
// (taking it shared, ScoreTokens, giving it back). Every figure is a cold
// first pass, as a host meets its mail: each message is classified once in
// the process that times it, so the steps are timed in a child process of
// their own (forked before anything is loaded) and the requests in this one,
// each after its own dictionary load. Prints the mean per message of each
// step and the share of the locked step in a request: threads of one process
// overlap in it, and only a training, drain or reload keeps them out of it.
// A request answered "<RESULT>FAIL</RESULT>" makes it exit 1.
// The filter's own lines go to standard output; the figures go to standard
// error. Usage: request_bench DICTIONARY < paths
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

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

// Loads the dictionary as a host's QX_Initialize does; false when it did not load.
bool StartFilter(const char* path) {
  OnProcessAttach();
  std::string init = std::string("<FILENAME>") + path + "</FILENAME>";
  QX_Initialize(init.c_str(), nullptr, nullptr, nullptr);
  if (DictionaryLoaded(&gDictionary)) return true;
  fprintf(stderr, "request_bench: the dictionary %s did not load\n", path);
  return false;
}

void StopFilter() {
  QX_CleanUp(nullptr, nullptr, nullptr, nullptr);
  fflush(stdout);
  OnProcessDetach();
}

// The child's pass: the steps of every message, each its first
// classification. The sums come back through the pipe as one record.
[[noreturn]] void RunStepPass(const char* dictionary, const std::vector<std::string>& paths, int pipeOut) {
  StepTimes steps;
  size_t classified = 0;
  if (StartFilter(dictionary)) {
    for (const std::string& path : paths)
      if (TimeSteps(path, &steps)) classified++;
    StopFilter();
  }
  double record[4] = {steps.read, steps.tokenize, steps.locked, (double)classified};
  bool sent = write(pipeOut, record, sizeof record) == (ssize_t)sizeof record;
  fflush(stdout);
  _exit(sent && classified > 0 ? 0 : 1);
}

// Runs the step pass in a child and waits for its sums.
bool StepPassInChild(const char* dictionary, const std::vector<std::string>& paths, StepTimes* steps,
                     size_t* classified) {
  int ends[2];
  if (pipe(ends) != 0) return false;
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(ends[0]);
    RunStepPass(dictionary, paths, ends[1]);
  }
  close(ends[1]);
  double record[4];
  size_t have = 0;
  while (have < sizeof record) {
    ssize_t got = read(ends[0], (char*)record + have, sizeof record - have);
    if (got <= 0) break;
    have += (size_t)got;
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (have != sizeof record || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  steps->read = record[0];
  steps->tokenize = record[1];
  steps->locked = record[2];
  *classified = (size_t)record[3];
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
  StepTimes steps;
  size_t classified = 0;
  if (!StepPassInChild(argv[1], paths, &steps, &classified)) {
    fprintf(stderr, "request_bench: the pass that times the steps failed\n");
    return 1;
  }

  if (!StartFilter(argv[1])) return 1;
  double requests = 0;
  size_t failed = 0;
  for (const std::string& path : paths) {
    std::string request = "<FILENAME>" + path + "</FILENAME>";
    char result[1024];
    int32_t length = sizeof result;
    Clock::time_point start = Clock::now();
    QX_Execute(request.c_str(), nullptr, result, &length);
    requests += MicrosecondsSince(start);
    if (length >= 0 && length < (int32_t)sizeof result) {
      result[length] = '\0';
      if (strstr(result, "<RESULT>FAIL</RESULT>") != nullptr) failed++;
    }
  }
  StopFilter();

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
  if (failed > 0) {
    fprintf(stderr, "request_bench: %zu requests answered <RESULT>FAIL</RESULT>\n", failed);
    return 1;
  }
  return 0;
}

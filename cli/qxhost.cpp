// cli/qxhost.cpp: a small host that drives the filter library.
// Loads the library at run time, resolves the three exports by name, calls
// QX_Initialize (--init), one QX_Execute per line of standard input, and
// QX_CleanUp at end of input. With --threads N the lines are taken by N
// threads calling into the library at once; the result lines still come out
// in input order, each as soon as every line before it is done, and an
// answer is freed once written: memory stays flat however long the run.
// The library's printed lines and its answers pass unchanged: every line of
// qxhost's own goes to standard error. Exit status: 0 when every answer was
// given and none was FAIL, 2 when one was, 1 when qxhost could not run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/entry_points.h"
#include "platform/brief_lock.h"
#include "platform/files.h"
#include "platform/stdout_tap.h"
#include "platform/system.h"

namespace {

typedef int32_t(QX_CALL* InitializeFn)(const char*, void*, void*, void*);
typedef int32_t(QX_CALL* ExecuteFn)(const char*, void*, char*, int32_t*);
typedef int32_t(QX_CALL* CleanUpFn)(void*, void*, void*, void*);

const int kMaxThreads = 256;
const size_t kResultSize = 1024;
const char kFailAnswer[] = "<RESULT>FAIL</RESULT>";

// The library's own lines that tell how the load of --init went; their
// text is the library's and never changes. A load that completes, well or
// not, ends with the second.
const char* const kLoadLines[] = {"Loading Dictionary Failed.", "Dictionary Loaded."};
const unsigned kLoadFailedSeen = 1u, kLoadedSeen = 2u;

#if defined(_WIN32)
const char kLibraryName[] = "qxbayes.dll";
#else
const char kLibraryName[] = "libqxbayes.so";
#endif

struct HostOptions {
  std::string library;
  std::string init;
  bool hasInit = false;
  std::string out;
  int threads = 1;
  bool names = false;
};

struct RequestRun {
  ExecuteFn execute = nullptr;
  FILE* out = nullptr;
  // Both are held for a moment by every request, so they are taken with
  // QxLockBriefly: a waiter that slept would hold back every thread.
  std::mutex inputLock;     // stdin and the line count; never held with the other
  std::mutex outputLock;    // results and the write position
  // Answers not yet written, from request number firstPending on: each is
  // dropped once written, so memory follows the requests in flight, not
  // the requests served.
  std::deque<std::string> results;
  std::deque<char> done;
  size_t firstPending = 0;
  size_t requestCount = 0;
  bool lengthMismatch = false;
  bool failed = false;
  bool anyFail = false;          // some answer was <RESULT>FAIL</RESULT>
  bool noDictionary = false;     // no dictionary was loaded before the requests
  bool names = false;
  // Each answer is written out at once unless the requests come from a
  // file: then no one waits for an answer before sending the next request.
  bool flushEachAnswer = true;
};

void PrintUsage(FILE* stream) {
  fprintf(stream,
          "usage: qxhost [--library PATH] [--init REQUEST] [--out FILE] [--threads N] [--names]\n"
          "  Loads the filter library (default: %s beside qxhost, else the installed\n"
          "  one), calls QX_Initialize with REQUEST when --init is given, sends each\n"
          "  line of standard input to QX_Execute and calls QX_CleanUp at end of input.\n"
          "  --out FILE   one line per request, in input order: the result text of a\n"
          "               classification, '-' for a training request (default: stdout)\n"
          "  --threads N  spread the requests over N threads (1 to %d, default 1)\n"
          "  --names      before each request, a line 'qxhost: request N: PATH' on\n"
          "               standard error naming its message, so that the library's\n"
          "               lines after it (W: ...) can be told apart (in order with\n"
          "               one thread only)\n"
          "  Each answer is written out as soon as it is ready, unless standard input\n"
          "  is a file: the answers are then written in blocks. The library's lines go\n"
          "  to standard output unchanged; qxhost's own go to standard error: one when\n"
          "  a request comes before any dictionary was loaded, one when the dictionary\n"
          "  of --init could not be loaded.\n"
          "  Exit status: 0 when every request was answered and no answer was\n"
          "  <RESULT>FAIL</RESULT>; 2 when at least one was; 1 when qxhost could not\n"
          "  run (a bad option, a library that cannot be loaded, results that cannot\n"
          "  be written).\n",
          kLibraryName, kMaxThreads);
}

// 0 when the options are good, 1 on a bad argument, 2 for --help.
int ParseOptions(int argc, char** argv, HostOptions* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return 2;
    if (arg == "--names") {
      options->names = true;
      continue;
    }
    bool takesValue = arg == "--library" || arg == "--init" || arg == "--out" || arg == "--threads";
    if (!takesValue) {
      fprintf(stderr, "qxhost: unknown argument: %s\n", argv[i]);
      return 1;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "qxhost: %s needs a value\n", argv[i]);
      return 1;
    }
    const char* value = argv[++i];
    if (arg == "--library") {
      options->library = value;
    } else if (arg == "--init") {
      options->init = value;
      options->hasInit = true;
    } else if (arg == "--out") {
      options->out = value;
    } else {
      char* end = nullptr;
      long n = strtol(value, &end, 10);
      if (end == value || *end != '\0' || n < 1 || n > kMaxThreads) {
        fprintf(stderr, "qxhost: --threads needs a number from 1 to %d, not '%s'\n", kMaxThreads,
                value);
        return 1;
      }
      options->threads = (int)n;
    }
  }
  return 0;
}

std::string DefaultLibraryPath() {
  char self[4096];
  QxExecutablePath(self, sizeof self);
  std::string path = self;
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return kLibraryName;
  std::string beside = path.substr(0, cut + 1) + kLibraryName;
#if defined(QX_INSTALLED_LIBRARY)
  // An installed program finds the library in the library folder of the
  // install; one in a build folder finds the one built beside it.
  if (!QxFileExists(beside.c_str())) return QX_INSTALLED_LIBRARY;
#endif
  return beside;
}

// Reads one line of standard input without its line end; false at the end.
bool ReadRequestLine(std::string* line) {
  line->clear();
  char chunk[4096];
  bool any = false;
  while (fgets(chunk, sizeof chunk, stdin) != nullptr) {
    any = true;
    size_t length = strlen(chunk);
    line->append(chunk, length);
    if (length > 0 && chunk[length - 1] == '\n') break;
  }
  if (!any) return false;
  if (!line->empty() && line->back() == '\n') line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// The message a request names (its FILENAME tag), or "" when none.
std::string RequestPath(const std::string& line) {
  size_t start = line.find("<FILENAME>");
  if (start == std::string::npos) return std::string();
  start += strlen("<FILENAME>");
  size_t end = line.find("</FILENAME>", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// qxhost's own line before a request: the first one that comes with no
// dictionary loaded, and with --names every message's path. Standard output
// is flushed first, so that the line stands before the library's lines for
// the request wherever both streams go to one place.
void NoteRequest(RequestRun* run, size_t index, const std::string& line) {
  if (!run->names && !(run->noDictionary && index == 0)) return;
  QxLockBriefly(run->outputLock);
  std::lock_guard<std::mutex> output(run->outputLock, std::adopt_lock);
  fflush(stdout);
  if (run->noDictionary && index == 0) {
    fprintf(stderr,
            "qxhost: request 1 came before any dictionary was loaded: the filter answers every "
            "classification <RESULT>FAIL</RESULT> (give --init '<FILENAME>DICTIONARY</FILENAME>')\n");
  }
  if (run->names) {
    std::string path = RequestPath(line);
    fprintf(stderr, "qxhost: request %lu: %s\n", (unsigned long)(index + 1),
            path.empty() ? "(no FILENAME)" : path.c_str());
  }
}

// Writes every finished result that has no unfinished one before it.
void FlushReady(RequestRun* run) {
  bool wrote = false;
  while (!run->done.empty() && run->done.front()) {
    fprintf(run->out, "%s\n", run->results.front().c_str());
    run->results.pop_front();
    run->done.pop_front();
    ++run->firstPending;
    wrote = true;
  }
  if (wrote && run->flushEachAnswer) fflush(run->out);
}

void Worker(RequestRun* run) {
  try {
    std::string line;
    for (;;) {
      size_t index;
      {
        QxLockBriefly(run->inputLock);
        std::lock_guard<std::mutex> input(run->inputLock, std::adopt_lock);
        if (!ReadRequestLine(&line)) return;
        index = run->requestCount++;
      }
      NoteRequest(run, index, line);
      char result[kResultSize];
      result[0] = '\0';
      int32_t length = -1;
      run->execute(line.c_str(), nullptr, result, &length);
      std::string answer;
      bool mismatch = false;
      if (RequestTrainingClass(line.c_str())) {
        answer = "-";
      } else {
        result[kResultSize - 1] = '\0';
        answer = result;
        mismatch = length != (int32_t)answer.size();
      }
      bool fail = answer == kFailAnswer;
      QxLockBriefly(run->outputLock);
      std::lock_guard<std::mutex> output(run->outputLock, std::adopt_lock);
      if (mismatch) {
        fprintf(stderr, "qxhost: request %lu: result length %d does not match the result text\n",
                (unsigned long)(index + 1), (int)length);
        run->lengthMismatch = true;
      }
      if (fail) run->anyFail = true;
      // The slots of the requests before this one that are still running
      // are made here too; the writing stops at the first of them.
      size_t slot = index - run->firstPending;
      while (run->results.size() <= slot) {
        run->results.emplace_back();
        run->done.push_back(0);
      }
      run->results[slot] = std::move(answer);
      run->done[slot] = 1;
      FlushReady(run);
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> output(run->outputLock);
    fprintf(stderr, "qxhost: %s\n", e.what());
    run->failed = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  int parsed = ParseOptions(argc, argv, &options);
  if (parsed == 2) {
    PrintUsage(stdout);
    return 0;
  }
  if (parsed != 0) {
    PrintUsage(stderr);
    return 1;
  }
  if (options.library.empty()) options.library = DefaultLibraryPath();

  RequestRun run;
  run.out = stdout;
  if (!options.out.empty()) {
    run.out = fopen(options.out.c_str(), "wb");
    if (run.out == nullptr) {
      fprintf(stderr, "qxhost: cannot write %s\n", options.out.c_str());
      return 1;
    }
  }

  run.flushEachAnswer = !QxStreamIsDiskFile(stdin);

  void* library = QxLoadLibrary(options.library.c_str());
  if (library == nullptr) {
    fprintf(stderr, "qxhost: cannot load library %s: %s\n", options.library.c_str(),
            QxLibraryError());
    if (run.out != stdout) fclose(run.out);
    return 1;
  }
  InitializeFn initialize = (InitializeFn)QxLibrarySymbol(library, "QX_Initialize");
  run.execute = (ExecuteFn)QxLibrarySymbol(library, "QX_Execute");
  CleanUpFn cleanUp = (CleanUpFn)QxLibrarySymbol(library, "QX_CleanUp");
  if (initialize == nullptr || run.execute == nullptr || cleanUp == nullptr) {
    fprintf(stderr, "qxhost: %s does not export QX_Initialize, QX_Execute and QX_CleanUp\n",
            options.library.c_str());
    QxFreeLibrary(library);
    if (run.out != stdout) fclose(run.out);
    return 1;
  }

  run.names = options.names;
  run.noDictionary = !options.hasInit;
  if (options.hasInit) {
    // The library's lines are watched, not changed, while it loads: they
    // are its own verdict on the load, whatever made it fail.
    QxStdoutTap* tap = QxTapStdout(kLoadLines, 2);
    initialize(options.init.c_str(), nullptr, nullptr, nullptr);
    if (tap != nullptr) {
      unsigned seen = QxUntapStdout(tap);
      run.noDictionary = (seen & kLoadedSeen) == 0;
      if (seen & kLoadFailedSeen) {
        fprintf(stderr,
                "qxhost: warning: the dictionary of --init could not be loaded: the filter goes on "
                "with an empty dictionary, so its scores say nothing until it has learned\n");
      }
    }
  }
  if (options.threads == 1) {
    Worker(&run);
  } else {
    std::vector<std::thread> threads;
    try {
      for (int i = 0; i < options.threads; ++i) threads.emplace_back(Worker, &run);
    } catch (const std::exception& e) {
      fprintf(stderr, "qxhost: could not start %d threads: %s\n", options.threads, e.what());
      run.failed = true;
    }
    for (std::thread& thread : threads) thread.join();
  }
  cleanUp(nullptr, nullptr, nullptr, nullptr);
  fflush(stdout);
  QxFreeLibrary(library);

  bool writeFailed = false;
  if (run.out != stdout) {
    writeFailed = ferror(run.out) != 0;
    if (fclose(run.out) != 0) writeFailed = true;
  } else {
    writeFailed = fflush(stdout) != 0;
  }
  if (writeFailed) fprintf(stderr, "qxhost: could not write the results\n");
  if (run.failed || run.lengthMismatch || writeFailed) return 1;
  return run.anyFail ? 2 : 0;
}

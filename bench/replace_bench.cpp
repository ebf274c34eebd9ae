// bench/replace_bench.cpp: the least that marking a message costs. For
// every message file named on standard input (one path per line) it makes
// what the header markup makes, without reading the message's lines: the
// message opened and checked, a copy of the whole file created exclusively
// beside it under the "_" name with the message's owner and mode, then
// flushed and renamed over the message. The file keeps its bytes. Prints the
// mean time per message of the two steps (the copy: open, create and write;
// the rename: flush, check and rename).
// Usage: replace_bench < paths        (it rewrites every file it is given)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/path_list.h"
#include "platform/files.h"
#include "scoring/markup.h"

namespace {

using Clock = std::chrono::steady_clock;

double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool ReadWhole(const std::string& path, std::vector<char>* bytes) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes->clear();
  char chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) bytes->insert(bytes->end(), chunk, chunk + got);
  bool ok = ferror(file) == 0;
  fclose(file);
  return ok;
}

}  // namespace

int main() {
  std::vector<std::string> paths = ReadPathList(stdin);
  std::vector<char> bytes;
  double copy = 0, rename = 0;
  size_t replaced = 0;
  for (const std::string& path : paths) {
    if (!ReadWhole(path, &bytes)) continue;
    char temporary[1024];
    if (!MarkupTemporaryPath(path.c_str(), temporary, sizeof temporary)) continue;
    Clock::time_point start = Clock::now();
    QxReplaceFile file;
    if (QxReplaceOpenExisting(&file, path.c_str()) != QX_REPLACE_OK) continue;
    if (QxReplaceCreate(&file, temporary, false) != QX_REPLACE_OK) {
      QxReplaceAbort(&file);
      continue;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file.stream) == bytes.size();
    ok = fflush(file.stream) == 0 && ok;
    copy += MicrosecondsSince(start);
    if (!ok) {
      QxReplaceAbort(&file);
      continue;
    }
    start = Clock::now();
    if (QxReplaceCommit(&file)) replaced++;
    rename += MicrosecondsSince(start);
  }
  if (replaced == 0) {
    fprintf(stderr, "replace_bench: no message file could be replaced\n");
    return 1;
  }
  double n = (double)replaced;
  printf("replaced: %zu of %zu\n", replaced, paths.size());
  printf("copy: %.2f us per message\n", copy / n);
  printf("rename: %.2f us per message\n", rename / n);
  printf("replace: %.2f us per message\n", (copy + rename) / n);
  return 0;
}

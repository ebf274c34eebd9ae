// bench/replace_bench.cpp: the least that marking a message costs. For
// every message file named on standard input (one path per line) it makes
// what the header markup makes, without reading the message's lines: a copy
// of the whole file created exclusively beside it under the "_" name, then
// renamed over the message. The file keeps its bytes. Prints the mean time
// per message of the two steps.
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
    FILE* out = QxCreateExclusive(temporary);
    if (out == nullptr) continue;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    ok = fclose(out) == 0 && ok;
    copy += MicrosecondsSince(start);
    if (!ok) {
      QxRemoveFile(temporary);
      continue;
    }
    start = Clock::now();
    if (QxReplaceByRename(temporary, path.c_str())) {
      replaced++;
    } else {
      QxRemoveFile(temporary);
    }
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

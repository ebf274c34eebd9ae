// bench/dictionary_bench.cpp: load and save of a full text dictionary.
// Writes a 199,999-token file in a temporary folder, then times its load and
// its save through the dispatch and reports the peak memory of the process.
// Tokens are spread as real ones are; the index is not balanced, so a file
// in sorted order would be a different (and much slower) measurement.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "host/settings.h"

static long PeakMemoryKb() {
#if defined(__linux__)
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) return usage.ru_maxrss;
#endif
  return -1;
}

static double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

int main() {
  const int tokens = QX_DICTIONARY_SLOTS - 1;
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("qxdict-bench-" +
       std::to_string((long long)std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);
  std::string path = (folder / "bench.txt").string();

  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) {
    printf("cannot write %s\n", path.c_str());
    return 1;
  }
  fprintf(out, "Token\t123456\t654321\n");
  uint32_t state = 12345;
  for (int i = 0; i < tokens; i++) {
    // Tokens of 3 to 30 letters from a linear congruential sequence, with
    // the number appended so every one is distinct.
    char token[48];
    state = state * 1103515245u + 12345u;
    int length = 3 + (int)((state >> 16) % 20);
    for (int j = 0; j < length; j++) {
      state = state * 1103515245u + 12345u;
      token[j] = (char)('a' + (state >> 16) % 26);
    }
    snprintf(token + length, sizeof(token) - length, "%d", i);
    fprintf(out, "%s\t%u\t%u\n", token, (state >> 8) % 500, (state >> 4) % 300);
  }
  fclose(out);
  long before = PeakMemoryKb();

  ResetFilterSettings();
  auto start = std::chrono::steady_clock::now();
  LoadDictionary(path.c_str());
  double loadMs = MillisecondsSince(start);
  long afterLoad = PeakMemoryKb();

  start = std::chrono::steady_clock::now();
  SaveDictionary(&gDictionary);
  double saveMs = MillisecondsSince(start);
  bool saved = LastSaveSucceeded();

  start = std::chrono::steady_clock::now();
  ResetDictionaryForTests();
  double releaseMs = MillisecondsSince(start);

  printf("\ndictionary_bench: %d tokens, file %lld bytes\n", tokens,
         (long long)std::filesystem::file_size(path));
  printf("  load     %8.1f ms\n", loadMs);
  printf("  save     %8.1f ms (%s)\n", saveMs, saved ? "completed" : "FAILED");
  printf("  release  %8.1f ms\n", releaseMs);
  printf("  peak memory %ld KB before the load, %ld KB after it\n", before, afterLoad);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return saved ? 0 : 1;
}

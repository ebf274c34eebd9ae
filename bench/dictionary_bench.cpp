// bench/dictionary_bench.cpp: load and save of a full text dictionary.
// Writes a 199,999-token file in a temporary folder, then times its load and
// its save through the dispatch and reports the peak memory of the process.
// Tokens are spread as real ones are; the index is not balanced, so a file
// in sorted order would be a different (and much slower) measurement.
// With glibc (and no sanitizer) every heap allocation of the load is counted,
// to show that the table costs nothing beyond one token copy and one index
// node per token.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "host/settings.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QX_COUNT_ALLOCATIONS 1
// glibc lets a program replace malloc; these forward to its own allocator
// and count what is asked for while counting is on.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void __libc_free(void* block);

static std::atomic<bool> gCounting{false};
static std::atomic<long> gAllocations{0};
static std::atomic<long long> gAllocatedBytes{0};

static void Count(size_t size) {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gAllocatedBytes.fetch_add((long long)size, std::memory_order_relaxed);
}

extern "C" void* malloc(size_t size) {
  Count(size);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  Count(count * size);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  Count(size);
  return __libc_realloc(block, size);
}
extern "C" void free(void* block) { __libc_free(block); }
#endif

static void StartCounting() {
#if defined(QX_COUNT_ALLOCATIONS)
  gAllocations.store(0);
  gAllocatedBytes.store(0);
  gCounting.store(true);
#endif
}

// Stops counting; false when this build cannot count.
static bool StopCounting(long* allocations, long long* bytes) {
#if defined(QX_COUNT_ALLOCATIONS)
  gCounting.store(false);
  *allocations = gAllocations.load();
  *bytes = gAllocatedBytes.load();
  return true;
#else
  *allocations = 0;
  *bytes = 0;
  return false;
#endif
}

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
  fflush(stdout);
  StartCounting();
  auto start = std::chrono::steady_clock::now();
  LoadDictionary(path.c_str());
  double loadMs = MillisecondsSince(start);
  long loadAllocations = 0;
  long long loadBytes = 0;
  bool counted = StopCounting(&loadAllocations, &loadBytes);
  long afterLoad = PeakMemoryKb();

  // What the load must allocate: per token its slot's copy of the text and
  // one index node carrying its key, plus the root's key "Z".
  long expectedAllocations = 1;
  long long expectedBytes = 2;
  for (int32_t i = 0; i < gDictionary.slotsInUse; i++) {
    long long text = (long long)strlen(gDictionary.slots[i].text) + 1;
    expectedAllocations += 2;
    expectedBytes += text + (long long)sizeof(IndexNode) + text;
  }

  fflush(stdout);
  StartCounting();
  start = std::chrono::steady_clock::now();
  SaveDictionary(&gDictionary);
  double saveMs = MillisecondsSince(start);
  long saveAllocations = 0;
  long long saveBytes = 0;
  StopCounting(&saveAllocations, &saveBytes);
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
  printf("  slot table %zu KB (static, never allocated)\n", sizeof(gDictionary.slots) / 1024);
  bool lean = true;
  if (counted) {
    long otherAllocations = loadAllocations - expectedAllocations;
    long long otherBytes = loadBytes - expectedBytes;
    printf("  load allocations %ld (%lld bytes): %ld token copies and index nodes "
           "(%lld bytes), %ld other (%lld bytes)\n",
           loadAllocations, loadBytes, expectedAllocations, expectedBytes, otherAllocations,
           otherBytes);
    printf("  save allocations %ld (%lld bytes)\n", saveAllocations, saveBytes);
    // The file's read buffer (64 KB) is the only other allocation a load may
    // make: the table itself must cost nothing beyond the tokens.
    lean = otherAllocations >= 0 && otherAllocations <= 2 && otherBytes <= 128 * 1024;
    printf("  table beyond the tokens: %s\n",
           lean ? "no allocation but the file's read buffer"
                : "ALLOCATES MORE THAN THE TOKEN COPIES AND INDEX NODES");
  } else {
    printf("  allocations not counted in this build\n");
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return saved && lean ? 0 : 1;
}

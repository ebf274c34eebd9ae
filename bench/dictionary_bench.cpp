// bench/dictionary_bench.cpp: load and save of a full text dictionary.
// Writes a 199,999-token file in a temporary folder, then times its load and
// its save through the dispatch and reports the peak memory of the process.
// Then the same tokens once more, in sorted order, beside the shuffled ones:
// the load of the sorted file, and training (every token as a word of spam
// messages of about 4,000 characters) with the words in order and shuffled.
// Order must not change the cost of the index: each pair is reported with
// its ratio, and a sorted run slower than twice the shuffled one fails.
// With glibc (and no sanitizer) every heap allocation of the load is counted,
// to show that the table costs nothing beyond the blocks of the index's
// arena (which hold every node and its token's text), and the release is
// timed, which frees those blocks and nothing token by token.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "host/settings.h"
#include "training/learn.h"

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

// Writes the totals line and one line per token; false when it cannot.
static bool WriteDictionary(const std::string& path, const std::vector<std::string>& lines) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) {
    printf("cannot write %s\n", path.c_str());
    return false;
  }
  fprintf(out, "Token\t123456\t654321\n");
  for (const std::string& line : lines) fprintf(out, "%s\n", line.c_str());
  return fclose(out) == 0;
}

// Times one load of path into a released dictionary and releases it again.
static double TimedLoad(const std::string& path) {
  ResetDictionaryForTests();
  ResetFilterSettings();
  fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  LoadDictionary(&gDictionary, path.c_str());
  double ms = MillisecondsSince(start);
  ResetDictionaryForTests();
  return ms;
}

// Trains the words as spam into an empty dictionary, as training learns a
// message: the words go into message texts of up to 4,000 characters in the
// order given, and each is tokenized and added. Times the whole; messages
// and learned receive the number of messages and of tokens in the table.
static MessageTokenList gMessage;
static double TimedTraining(const std::string& path, const std::vector<std::string>& words,
                            int* messages, int* learned) {
  ResetDictionaryForTests();
  ResetFilterSettings();
  snprintf(gDictionary.path, sizeof(gDictionary.path), "%s", path.c_str());
  ClearDictionary(&gDictionary);
  *messages = 0;
  auto start = std::chrono::steady_clock::now();
  size_t next = 0;
  while (next < words.size()) {
    size_t length = 0;
    while (next < words.size() && length + words[next].size() + 1 < 4000) {
      memcpy(gMessage.text + length, words[next].data(), words[next].size());
      length += words[next].size();
      gMessage.text[length++] = ' ';
      next++;
    }
    gMessage.text[length] = '\0';
    gMessage.textLength = (int32_t)length;
    gMessage.entriesUsed = 0;
    gMessage.distinctCount = 0;
    gMessage.trainingClass = QX_CLASS_SPAM;
    gDictionary.spamTotal++;
    TokenizeForTraining(&gMessage, &gTokenizerState);
    AddTokenList(&gMessage, &gDictionary, QX_CLASS_SPAM);
    FreeMessageTokens(&gMessage);
    (*messages)++;
  }
  double ms = MillisecondsSince(start);
  *learned = gDictionary.slotsInUse;
  ResetDictionaryForTests();
  return ms;
}

int main() {
  const int tokens = QX_DICTIONARY_SLOTS - 1;
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("qxdict-bench-" +
       std::to_string((long long)std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);
  std::string path = (folder / "bench.txt").string();

  std::vector<std::string> lines;
  std::vector<std::string> words;   // the same tokens as words of spam messages
  lines.reserve(tokens);
  words.reserve(tokens);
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
    char line[96];
    snprintf(line, sizeof(line), "%s\t%u\t%u", token, (state >> 8) % 500, (state >> 4) % 300);
    lines.push_back(line);
    words.push_back(token);
  }
  if (!WriteDictionary(path, lines)) return 1;
  long before = PeakMemoryKb();

  ResetFilterSettings();
  fflush(stdout);
  StartCounting();
  auto start = std::chrono::steady_clock::now();
  LoadDictionary(&gDictionary, path.c_str());
  double loadMs = MillisecondsSince(start);
  long loadAllocations = 0;
  long long loadBytes = 0;
  bool counted = StopCounting(&loadAllocations, &loadBytes);
  long afterLoad = PeakMemoryKb();

  // What the load must allocate: the blocks of the index's arena, plus the
  // root's key "Z".
  size_t arenaBlocks = 0;
  size_t arenaBytes = 0;
  TokenArenaUsage(&gDictionary.index.arena, &arenaBlocks, &arenaBytes);
  long expectedAllocations = 1 + (long)arenaBlocks;
  long long expectedBytes = 2 + (long long)arenaBytes;
  long long tokenBytes = 0;
  for (int32_t i = 0; i < gDictionary.slotsInUse; i++) {
    tokenBytes += (long long)strlen(gDictionary.slots[i].text) + 1;
  }

  fflush(stdout);
  StartCounting();
  start = std::chrono::steady_clock::now();
  bool saved = SaveDictionary(&gDictionary);
  double saveMs = MillisecondsSince(start);
  long saveAllocations = 0;
  long long saveBytes = 0;
  StopCounting(&saveAllocations, &saveBytes);

  start = std::chrono::steady_clock::now();
  ResetDictionaryForTests();
  double releaseMs = MillisecondsSince(start);

  printf("\ndictionary_bench: %d tokens, file %lld bytes\n", tokens,
         (long long)std::filesystem::file_size(path));
  printf("  load     %8.1f ms\n", loadMs);
  printf("  save     %8.1f ms (%s)\n", saveMs, saved ? "completed" : "FAILED");
  printf("  release  %8.1f ms\n", releaseMs);
  printf("  peak memory %ld KB before the load, %ld KB after it (the load added %ld KB)\n", before,
         afterLoad, afterLoad - before);
  printf("  slot table %zu KB (static, never allocated)\n", sizeof(gDictionary.slots) / 1024);
  printf("  index arena %zu blocks, %zu KB for %lld bytes of token texts\n", arenaBlocks,
         arenaBytes / 1024, tokenBytes);
  bool lean = true;
  if (counted) {
    long otherAllocations = loadAllocations - expectedAllocations;
    long long otherBytes = loadBytes - expectedBytes;
    printf("  load allocations %ld (%lld bytes): %ld arena blocks and the root's key "
           "(%lld bytes), %ld other (%lld bytes)\n",
           loadAllocations, loadBytes, expectedAllocations, expectedBytes, otherAllocations,
           otherBytes);
    printf("  save allocations %ld (%lld bytes)\n", saveAllocations, saveBytes);
    // The file's read buffer (64 KB) is the only other allocation a load may
    // make: the table itself must cost nothing beyond the tokens.
    lean = otherAllocations >= 0 && otherAllocations <= 2 && otherBytes <= 128 * 1024;
    printf("  table beyond the tokens: %s\n",
           lean ? "no allocation but the file's read buffer"
                : "ALLOCATES MORE THAN THE ARENA BLOCKS");
  } else {
    printf("  allocations not counted in this build\n");
  }

  // The same tokens sorted: the load and training against the shuffled
  // order, each the fastest of three runs taken in turn so that a passing
  // load on the machine weighs on both alike.
  std::string sortedPath = (folder / "sorted.txt").string();
  std::vector<std::string> sortedLines = lines;
  std::sort(sortedLines.begin(), sortedLines.end());
  if (!WriteDictionary(sortedPath, sortedLines)) return 1;
  std::vector<std::string> sortedWords = words;
  std::sort(sortedWords.begin(), sortedWords.end());
  std::string trainPath = (folder / "train.txt").string();
  double shuffledLoadMs = 0, sortedLoadMs = 0, shuffledTrainMs = 0, sortedTrainMs = 0;
  int messages = 0;
  int learnedShuffled = 0;
  int learnedSorted = 0;
  for (int run = 0; run < 3; run++) {
    double shuffled = TimedLoad(path);
    double sorted = TimedLoad(sortedPath);
    if (run == 0 || shuffled < shuffledLoadMs) shuffledLoadMs = shuffled;
    if (run == 0 || sorted < sortedLoadMs) sortedLoadMs = sorted;
    shuffled = TimedTraining(trainPath, words, &messages, &learnedShuffled);
    sorted = TimedTraining(trainPath, sortedWords, &messages, &learnedSorted);
    if (run == 0 || shuffled < shuffledTrainMs) shuffledTrainMs = shuffled;
    if (run == 0 || sorted < sortedTrainMs) sortedTrainMs = sorted;
  }
  double loadRatio = sortedLoadMs / shuffledLoadMs;
  double trainRatio = sortedTrainMs / shuffledTrainMs;
  bool orderFree = loadRatio <= 2.0 && trainRatio <= 2.0;
  // Both trainings must have learned every word, or they measured less.
  bool learnedAll = learnedShuffled == (int)words.size() && learnedSorted == (int)words.size();
  printf("\ndictionary_bench: token order (fastest of 3 runs each)\n");
  printf("  load of %d shuffled tokens  %8.1f ms\n", tokens, shuffledLoadMs);
  printf("  load of %d sorted tokens    %8.1f ms (%.2fx the shuffled)\n", tokens, sortedLoadMs,
         loadRatio);
  printf("  training of %zu words in %d spam messages: shuffled %.1f ms, sorted %.1f ms "
         "(%.2fx the shuffled)\n",
         words.size(), messages, shuffledTrainMs, sortedTrainMs, trainRatio);
  if (!learnedAll)
    printf("  TRAINING LEARNED %d (shuffled) and %d (sorted) of the %zu words\n", learnedShuffled,
           learnedSorted, words.size());
  printf("  sorted within 2x of shuffled: %s\n", orderFree ? "yes" : "NO");

  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return saved && lean && orderFree && learnedAll ? 0 : 1;
}

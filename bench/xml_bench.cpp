// bench/xml_bench.cpp: load and save times of a full XML dictionary.
// Builds 199,999 tokens in a temporary folder, saves them as an XML
// dictionary file and loads the file again through the dictionary path's
// dispatch; the progress dots of the load go to /dev/null, the figures to
// standard output.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "dictionary/xml_file.h"
#include "host/settings.h"
#include "platform/registry_seams.h"

namespace {

const int kTokens = 199999;

long PeakMemoryKb() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) return usage.ru_maxrss;
  return -1;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs work with standard output sent to /dev/null.
template <typename Work>
void Quietly(Work work) {
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  if (saved >= 0 && null >= 0) dup2(null, 1);
  work();
  fflush(stdout);
  if (saved >= 0) {
    dup2(saved, 1);
    close(saved);
  }
  if (null >= 0) close(null);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/qx_xml_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    printf("cannot make a temporary folder\n");
    return 1;
  }
  std::filesystem::path folder = pattern;
  setenv("QX_REGISTRY", (folder / "registry.sqlite").c_str(), 1);
  QxRegReopen();
  gSettings.trainingMode = 0;
  std::string path = (folder / "bench.xml").string();

  ResetDictionaryForTests();
  ClearDictionary(&gDictionary);
  snprintf(gDictionary.path, sizeof(gDictionary.path), "%s", path.c_str());
  gDictionary.hamTotal = 4000;
  gDictionary.spamTotal = 6000;
  unsigned seed = 12345;
  for (int i = 0; i < kTokens; i++) {
    LoadedToken record;
    seed = seed * 1103515245u + 12345u;
    // Distinct texts: plain words, capitals and a few high bytes.
    int length = snprintf(record.text, sizeof(record.text), "%c%s%07u%s",
                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[seed % 52],
                          (seed >> 8) % 7 == 0 ? "\xE9t\xE9" : "tok",
                          // A permutation of i: distinct, but in no sorted order (the index
                          // is an unbalanced tree, and sorted arrivals would measure it).
                          (unsigned)(((uint64_t)i * 7919u + 13u) % 200003u),
                          (seed >> 12) % 11 == 0 ? "\x80" : "");
    record.length = length;
    record.hamCount = (int32_t)((seed >> 16) % 50);
    record.spamCount = (int32_t)((seed >> 20) % 50) + 3;
    InsertLoadedToken(&gDictionary, &record);
  }
  int32_t built = gDictionary.slotsInUse;

  int saved = 0;
  auto start = std::chrono::steady_clock::now();
  Quietly([&] { saved = SaveXmlDictionary(&gDictionary); });
  double saveTime = Seconds(start);
  long fileSize = (long)std::filesystem::file_size(path);

  ResetDictionaryForTests();
  start = std::chrono::steady_clock::now();
  Quietly([&] { LoadDictionary(path.c_str()); });
  double loadTime = Seconds(start);
  int32_t loaded = gDictionary.slotsInUse;

  printf("XML dictionary: %d distinct tokens, file %ld bytes\n", (int)built, fileSize);
  printf("save: %.3f s (%s)\n", saveTime, saved == 1 ? "completed" : "FAILED");
  printf("load: %.3f s, %d tokens loaded%s\n", loadTime, (int)loaded,
         loaded == built ? "" : " (MISMATCH)");
  printf("peak memory: %ld KB\n", PeakMemoryKb());

  ResetDictionaryForTests();
  QxRegReopen();
  std::filesystem::remove_all(folder);
  return saved == 1 && loaded == built ? 0 : 1;
}

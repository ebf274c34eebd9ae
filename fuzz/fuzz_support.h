// fuzz/fuzz_support.h: what every fuzz target shares.
// Each target works in a private temporary folder with a private registry
// file, prints the library's progress lines into /dev/null, and reports a
// broken promise of the filter with FuzzFail, which aborts so libFuzzer keeps
// the input. Nothing here is used by the filter itself.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "host/settings.h"
#include "platform/registry.h"
#include "platform/registry_file.h"
#include "platform/registry_seams.h"

namespace qxfuzz {

// The folder made by StartFuzzing; every file a target writes lives in it.
inline std::string& Folder() {
  static std::string folder;
  return folder;
}

inline std::string PathOf(const char* name) { return Folder() + "/" + name; }

[[noreturn]] inline void FuzzFail(const char* what) {
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

#define QX_FUZZ_CHECK(condition) \
  do {                           \
    if (!(condition)) ::qxfuzz::FuzzFail(#condition); \
  } while (0)

inline void WriteBytes(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) FuzzFail("cannot write a file in the fuzz folder");
  if (size > 0 && fwrite(data, 1, size, f) != size) FuzzFail("short write in the fuzz folder");
  fclose(f);
}

inline std::string ReadBytes(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  fclose(f);
  return bytes;
}

// A private folder (in memory when /dev/shm exists), a private registry file
// in it, the current folder moved there, and standard output into /dev/null.
inline void StartFuzzing(const char* name) {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/qxfuzz_" + name + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) FuzzFail("cannot make the fuzz folder");
  Folder() = pattern;
  if (chdir(pattern.c_str()) != 0) FuzzFail("cannot enter the fuzz folder");
  setenv("QX_REGISTRY", PathOf("registry.sqlite").c_str(), 1);
  QxRegAllowFileCreation(true);   // the targets set values as qxreg would
  QxRegReopen();
  ResetFilterSettings();
  ResetDictionaryForTests();
  fflush(stdout);
  int quiet = open("/dev/null", O_WRONLY);
  if (quiet >= 0) {
    dup2(quiet, 1);
    close(quiet);
  }
  // The folder goes when the process ends normally; a crash leaves it for
  // a look.
  atexit([] {
    std::string command = "rm -rf '" + Folder() + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", Folder().c_str());
  });
}

inline void SetRegistryString(const char* key, const char* name, const std::string& value) {
  QxRegKey handle = nullptr;
  if (QxRegCreateKey(key, &handle) != QX_ERROR_SUCCESS) FuzzFail("cannot create a registry key");
  QxRegSetValue(handle, name, QX_REG_SZ, reinterpret_cast<const unsigned char*>(value.c_str()),
                (uint32_t)value.size() + 1);
  QxRegCloseKey(handle);
}

inline void SetRegistryDword(const char* key, const char* name, uint32_t value) {
  QxRegKey handle = nullptr;
  if (QxRegCreateKey(key, &handle) != QX_ERROR_SUCCESS) FuzzFail("cannot create a registry key");
  QxRegSetValue(handle, name, QX_REG_DWORD, reinterpret_cast<const unsigned char*>(&value), 4);
  QxRegCloseKey(handle);
}

// The dictionary's live tokens with (ham, spam), plus the two totals under
// the key "\x01totals" (no token holds that byte first and a tab).
typedef std::map<std::string, std::pair<int32_t, int32_t>> TokenMap;

inline TokenMap Snapshot(const TokenDictionary* dictionary) {
  TokenMap tokens;
  for (int32_t i = 0; i < dictionary->slotsInUse && i < QX_DICTIONARY_SLOTS; i++) {
    const DictionarySlot& slot = dictionary->slots[i];
    if (slot.inUse != 1 || slot.text == nullptr) continue;
    tokens[slot.text] = {slot.hamCount, slot.spamCount};
  }
  tokens["\x01\ttotals"] = {dictionary->hamTotal, dictionary->spamTotal};
  return tokens;
}

// Splits the input at NUL bytes into at most count pieces (the last one keeps
// whatever follows).
inline void SplitInput(const uint8_t* data, size_t size, std::string* pieces, int count) {
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  for (int i = 0; i < count; i++) {
    if (i == count - 1) {
      pieces[i].assign(p, end);
      break;
    }
    const char* stop = static_cast<const char*>(memchr(p, '\0', (size_t)(end - p)));
    if (stop == nullptr) stop = end;
    pieces[i].assign(p, stop);
    p = stop < end ? stop + 1 : end;
  }
}

}  // namespace qxfuzz

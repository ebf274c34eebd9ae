// tests/support/dictionary_support.h: shared set-up of the dictionary suites.
// Every case starts from the library-load state (settings and dictionary),
// in a private temporary folder, with a private registry file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "host/settings.h"
#include "platform/registry_seams.h"
#include "tests/support/portable.h"
#include "tests/support/temp_folder.h"

namespace dictionary_test {

using qxtest::ReadFile;
using qxtest::WriteFile;

inline void StartCapture() { testing::internal::CaptureStdout(); }
inline std::string EndCapture() {
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// A token entry that points at caller-owned text.
inline TokenEntry Entry(const char* text, int32_t ham, int32_t spam) {
  TokenEntry entry;
  entry.text = const_cast<char*>(text);
  entry.hamCount = ham;
  entry.spamCount = spam;
  entry.inUse = 1;
  return entry;
}

inline void InsertLoaded(const char* text, int32_t spam, int32_t ham) {
  LoadedToken record;
  snprintf(record.text, sizeof(record.text), "%s", text);
  record.length = (int32_t)strlen(record.text);
  record.spamCount = spam;
  record.hamCount = ham;
  InsertLoadedToken(&gDictionary, &record);
}

// A distinct token for every number, in no sorted order.
inline std::string ScatteredToken(uint32_t n) {
  uint32_t h = n * 2654435761u;
  char text[32];
  snprintf(text, sizeof(text), "t%08x%u", h, n);
  return text;
}

class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.made());
    folder_ = temp_.path();
    temp_.UsePrivateRegistry();
    ResetFilterSettings();
    ResetDictionaryForTests();
  }
  void TearDown() override {
    ResetDictionaryForTests();
    ResetFilterSettings();
    temp_.Remove();
  }
  std::string PathOf(const char* name) const { return (folder_ / name).string(); }
  // Loads quietly; returns what the load printed.
  std::string Load(const std::string& path) {
    StartCapture();
    LoadDictionary(&gDictionary, path.c_str());
    return EndCapture();
  }
  std::string Save() {
    StartCapture();
    saveCompleted_ = SaveDictionary(&gDictionary);
    return EndCapture();
  }

  qxtest::TempFolder temp_{"qxdict"};
  std::filesystem::path folder_;
  bool saveCompleted_ = false;   // what the last Save() returned
};

}  // namespace dictionary_test

// tests/tools/corpus_support.h: what the corpus tool suites share.
// Every test gets its own folder under /tmp (qxtest::TempFolder, tag
// "qxcorpus-build" or "qxcorpus-cli") and its own registry file in it, so
// suites can run side by side; the folder is removed afterwards.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "SERVICES/Library/settings.h"
#include "SERVICES/Library/update_mutex.h"
#include "dictionary/dictionary.h"
#include "platform/mutex.h"
#include "tests/support/temp_folder.h"
#include "tools/corpus.h"

namespace corpus_test {

using qxtest::ReadFile;
using qxtest::WriteFile;

// The progress lines "Ham added=H, Spam added=S" of a captured output.
inline std::vector<std::pair<int, int>> ProgressLines(const std::string& output) {
  std::vector<std::pair<int, int>> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    int ham = 0, spam = 0;
    if (sscanf(line.c_str(), "Ham added=%d, Spam added=%d", &ham, &spam) == 2) {
      lines.push_back({ham, spam});
    }
  }
  return lines;
}

// The fixture of the suites that run the corpus tools in this process: a
// folder of its own (tagged tag) with a private registry file in it, the
// settings at their defaults, a private update mutex and an empty
// dictionary; at the end the dictionary is released quietly and the folder
// removed.
class CorpusFolderTest : public testing::Test {
 protected:
  explicit CorpusFolderTest(const char* tag) : temp_(tag) {}
  void SetUp() override {
    ASSERT_TRUE(temp_.made());
    folder_ = temp_.path();
    temp_.UsePrivateRegistry();
    ResetFilterSettings();
    if (gUpdateMutex == nullptr) gUpdateMutex = QxCreateMutex(nullptr);
    ResetDictionary(&gDictionary);
  }
  void TearDown() override {
    if (gDictionary.index.root.key != nullptr) {
      MarkDictionaryUnloaded(&gDictionary);
      testing::internal::CaptureStdout();
      ReleaseDictionary(&gDictionary);
      testing::internal::GetCapturedStdout();
    }
    temp_.Remove();
  }

  qxtest::TempFolder temp_;
  std::string folder_;
};

}  // namespace corpus_test

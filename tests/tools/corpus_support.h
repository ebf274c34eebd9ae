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

#include "tests/support/temp_folder.h"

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

}  // namespace corpus_test

// tests/tools/corpus_support.h: temporary folders, small message files and a
// private registry for the corpus tool suites.
// Every suite gets its own folder under /tmp and its own registry file, so
// suites can run side by side; the folder is removed afterwards.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry_admin.h"

namespace corpus_test {

inline std::string MakeTempFolder(const char* tag) {
  std::string pattern = std::string("/tmp/qxcorpus-") + tag + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return "";
  return std::string(buffer.data());
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private registry file for this process (QX_REGISTRY), opened afresh.
inline void UsePrivateRegistry(const std::string& folder) {
  setenv("QX_REGISTRY", (folder + "/registry.sqlite").c_str(), 1);
  QxRegReopen();
}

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

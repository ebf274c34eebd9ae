// bench/path_list.h: the file list that the request and replace benchmarks
// read from standard input, one path per line (empty lines skipped).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

inline std::vector<std::string> ReadPathList(FILE* input) {
  std::vector<std::string> paths;
  char line[4096];
  while (fgets(line, sizeof line, input) != nullptr) {
    size_t length = strcspn(line, "\r\n");
    line[length] = '\0';
    if (length > 0) paths.push_back(line);
  }
  return paths;
}

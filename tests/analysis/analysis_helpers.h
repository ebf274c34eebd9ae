// tests/analysis/analysis_helpers.h: small helpers shared by the message analysis tests.
// Messages are written into a private temporary folder (a TempFolder,
// tagged "qx_analysis"); a list is kept on the heap (it is some 27 KB) and
// starts zeroed, as its users set it up.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "tests/support/temp_folder.h"

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

inline std::string ReadBytes(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.append(chunk, n);
  fclose(f);
  return bytes;
}

inline std::unique_ptr<MessageTokenList> NewTokenList(const std::string& path = "") {
  auto list = std::make_unique<MessageTokenList>();
  memset(list.get(), 0, sizeof(MessageTokenList));
  snprintf(list->path, sizeof(list->path), "%s", path.c_str());
  return list;
}

inline std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// regfile/reg_file.h: the .reg file format of the registry tool.
// Parsing turns a whole file into a list of registry operations without
// touching the registry, so a file is checked completely before anything is
// applied (and a fuzz target can drive the parser alone). Texts inside the
// registry are ANSI (Windows-1252) bytes, as the A calls see them; files are
// UTF-16LE with a byte-order mark, UTF-8 with one, or 8-bit ANSI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry_admin.h"

struct QxRegFileOp {
  enum Kind { CREATE_KEY, DELETE_KEY, SET_VALUE, DELETE_VALUE };
  Kind kind;
  std::string key;                  // below HKEY_LOCAL_MACHINE, "" for the root
  std::string name;                 // value name, "" for the default value
  uint32_t type;
  std::vector<unsigned char> data;  // exactly the bytes to store
  int line;                         // where the operation was written
};

struct QxRegFileError {
  int line;             // 1-based; 0 when the file as a whole is wrong
  std::string message;  // without the "ERROR:" prefix
};

// Reads a key written with its root: "HKLM\X", "HKEY_LOCAL_MACHINE\X" (any
// letter case) or the root alone. False for any other root; path gets the
// part below the root without a trailing backslash.
bool QxRegSplitRoot(const std::string& full, std::string* path);

// Parses a whole .reg file. False (with the line and what is wrong) when any
// line is malformed; ops is then empty.
bool QxParseRegFile(const unsigned char* bytes, size_t size, std::vector<QxRegFileOp>* ops,
                    QxRegFileError* error);

struct QxRegExportKey {
  std::string path;  // below HKEY_LOCAL_MACHINE
  std::vector<QxRegValueRecord> values;
};

// Writes the keys as regedit exports them: "Windows Registry Editor Version
// 5.00", UTF-16LE with a byte-order mark, CR LF, a blank line before each key.
void QxFormatRegFile(const std::vector<QxRegExportKey>& keys, std::vector<unsigned char>* out);

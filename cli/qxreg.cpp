// cli/qxreg.cpp: the registry tool, in the syntax and output of reg.exe.
// query, add, delete, import and export on the keys under HKEY_LOCAL_MACHINE
// that the registry layer keeps. Exit status 0 on success; 1 after a line
// that begins "ERROR:". An import is checked whole before it is applied, and
// applied in one batch, so a bad file or a refused write changes nothing.
// Only add and import make a registry file that is not there; the other
// commands say that it does not exist yet, and every command refuses a
// QX_REGISTRY whose folder is missing (no folder is made).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SERVICES/Library/text_utils.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "platform/registry_file.h"
#include "regfile/reg_file.h"

namespace {

// Runs one registry command per call: main picks the command by name, and its function reads the
// options, checks through RegistryReady that the registry file can be used, does the work and
// prints one closing result. Reading goes through lists of value records, which query prints,
// delete searches and export gathers into a tree. import turns a file into a list of operations
// and plays them inside a batch. Error, RegistryError and Syntax return 1 and Done returns 0, so
// each command can return their result directly. The constant limits how much of an import file is
// held in memory.
const size_t kMaxRegFile = 64u * 1024 * 1024;

const char kHelp[] =
    "qxreg: the registry tool of qxbayes, in the syntax of Windows reg.exe.\n"
    "The registry is the SQLite file named by QX_REGISTRY\n"
    "(default /var/lib/qxbayes/registry.sqlite). KEY is written HKLM\\SOFTWARE\\...\n"
    "or HKEY_LOCAL_MACHINE\\SOFTWARE\\...; no other root exists here. Only add and\n"
    "import create the file when it is missing, never its folder.\n"
    "\n"
    "  qxreg query KEY [/v NAME | /ve]\n"
    "      Lists the values of KEY, then its subkeys; /v shows one value,\n"
    "      /ve the default value. Each value is printed as\n"
    "          NAME    TYPE    DATA\n"
    "      with REG_DWORD data as 0x hex and REG_BINARY data as hex bytes.\n"
    "\n"
    "  qxreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "      Creates KEY (and its parents) and sets the value. TYPE is REG_SZ\n"
    "      (the default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD or REG_BINARY.\n"
    "      REG_DWORD data is decimal or 0x hex; REG_BINARY data is hex digits\n"
    "      (0102ff); REG_MULTI_SZ strings are separated by \\0 or by the\n"
    "      SEPARATOR character. Without /f an existing value is overwritten\n"
    "      only after you answer Yes.\n"
    "\n"
    "  qxreg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "      Deletes KEY with all its subkeys, or one value (/v), the default\n"
    "      value (/ve) or every value of KEY (/va). Without /f it asks first.\n"
    "\n"
    "  qxreg import FILE.reg\n"
    "      Applies a .reg file (\"Windows Registry Editor Version 5.00\" or\n"
    "      \"REGEDIT4\"; UTF-16LE with byte-order mark, or 8-bit). Understood:\n"
    "      [KEY], [-KEY], \"name\"=\"text\" (with \\\\ and \\\"), @= for the default\n"
    "      value, dword:0000001e, hex:01,02 and hex(N):... with lines continued\n"
    "      by a final backslash, and \"name\"=- to delete a value. The whole\n"
    "      file is checked first: a malformed line is reported with its number\n"
    "      and nothing is changed.\n"
    "\n"
    "  qxreg export KEY FILE.reg [/y]\n"
    "      Writes KEY and everything below it as regedit does (UTF-16LE with a\n"
    "      byte-order mark, CR LF). An existing FILE is replaced.\n"
    "\n"
    "Exit status: 0 on success, 1 after a line beginning \"ERROR:\".\n";

// Errors go to standard output, like the results, so a script has to look at the exit status or
// the "ERROR:" prefix to tell them apart.
int Error(const char* text) {
  printf("ERROR: %s\n", text);
  return 1;
}

int Syntax(const char* command) {
  (void)command;
  printf("ERROR: Invalid syntax.\nType \"qxreg --help\" for usage.\n");
  return 1;
}

int NotFound() { return Error("The system was unable to find the specified registry key or value."); }

int Done() {
  printf("The operation completed successfully.\n");
  return 0;
}

// Three codes have a message of their own and any other gets the general one. Call it only with a
// code other than success, since it prints an error whatever it is given.
int RegistryError(long code) {
  if (code == QX_ERROR_FILE_NOT_FOUND) return NotFound();
  if (code == QX_ERROR_INVALID_PARAMETER) return Error("Invalid key or value name.");
  if (code == QX_ERROR_ACCESS_DENIED) return Error("Access is denied.");
  return Error("Error accessing the registry.");
}

// Whether the command may go on to the registry: false, with the line
// printed, when QX_REGISTRY's folder is missing, or when the file is and
// the command only reads. A command that writes may create the file.
bool RegistryReady(bool writes, int* status) {
  std::string path, folder;
  // The file's state is looked up before any registry call, so a missing folder is reported with
  // its path and not as a general registry error.
  QxRegFileState state = QxRegFileStatus(&path, &folder);
  if (state == QX_REGFILE_NO_FOLDER) {
    printf("ERROR: The registry %s cannot be used: its folder %s does not exist (check QX_REGISTRY).\n",
           path.c_str(), folder.c_str());
    *status = 1;
    return false;
  }
  if (writes) {
    // Creation is allowed only here, on the path of a writing command. delete passes false for
    // writes, because a registry that does not exist holds nothing to delete.
    QxRegAllowFileCreation(true);
  } else if (state == QX_REGFILE_ABSENT) {
    printf("ERROR: The registry %s does not exist yet: qxreg add or qxreg import creates it.\n", path.c_str());
    *status = 1;
    return false;
  }
  return true;
}

// The loop stops at the first difference or where the shorter text ends. The final comparison is
// true only when both ended together, so "ve" does not match "v".
bool SameNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (FoldAsciiCase(static_cast<unsigned char>(*a)) != FoldAsciiCase(static_cast<unsigned char>(*b)))
      return false;
  }
  return *a == *b;
}

// Accepts /name and -name in any letter case. An empty argument fails the first test, so arg + 1
// is never read past its end.
bool IsOption(const char* arg, const char* name) {
  return (arg[0] == '/' || arg[0] == '-') && SameNoCase(arg + 1, name);
}

// What ReadOptions found. The have flags tell an option given with empty text from one not given:
// /ve sets haveName with an empty name, which stands for the default value, while no name at all
// means the whole key.
struct Options {
  std::string path;    // below HKEY_LOCAL_MACHINE
  std::string shown;   // the key as it is printed: HKEY_LOCAL_MACHINE\...
  bool haveName = false;
  std::string name;
  bool allValues = false;
  bool haveType = false;
  std::string type;
  bool haveData = false;
  std::string data;
  bool haveSeparator = false;
  char separator = 0;
  bool force = false;
};

// Reads KEY and the options after it; false (message printed) when wrong.
bool ReadOptions(int argc, char** argv, const char* command, Options* o, int* status) {
  if (argc < 3) {
    *status = Syntax(command);
    return false;
  }
  if (!QxRegSplitRoot(argv[2], &o->path)) {
    *status = Error("Invalid key name: only keys under HKLM (HKEY_LOCAL_MACHINE) are kept here.");
    return false;
  }
  o->shown = o->path.empty() ? "HKEY_LOCAL_MACHINE" : "HKEY_LOCAL_MACHINE\\" + o->path;
  // The command strings carry a trailing space, as passed by Add and Delete; a caller that passes
  // "add" without it would lose /t, /d, /s and /f.
  bool isAdd = strcmp(command, "add ") == 0, isDelete = strcmp(command, "delete ") == 0;
  for (int i = 3; i < argc; ++i) {
    const char* a = argv[i];
    bool hasNext = i + 1 < argc;
    // An option fits its branch only if the command knows it, its value follows and, for most, it
    // has not been given before; whatever fits no branch ends as a syntax error. So a final /v
    // without a name is refused, and so is a second /v or a /ve after it. The word after /v is
    // taken as the name even if it looks like an option.
    if (IsOption(a, "v") && hasNext && !o->haveName) {
      o->haveName = true;
      o->name = argv[++i];
    } else if (IsOption(a, "ve") && !o->haveName) {
      o->haveName = true;
      o->name.clear();
    } else if (IsOption(a, "va") && isDelete && !o->haveName) {
      o->allValues = true;
    } else if (IsOption(a, "t") && hasNext && isAdd && !o->haveType) {
      o->haveType = true;
      o->type = argv[++i];
    } else if (IsOption(a, "d") && hasNext && isAdd && !o->haveData) {
      o->haveData = true;
      // Data is kept as text here; EncodeData reads it once the type is known, so /d may come
      // before /t.
      o->data = argv[++i];
    } else if (IsOption(a, "s") && hasNext && isAdd && strlen(argv[i + 1]) == 1) {
      o->haveSeparator = true;
      o->separator = argv[++i][0];
    } else if (IsOption(a, "f") && (isAdd || isDelete)) {
      o->force = true;
    } else {
      *status = Syntax(command);
      return false;
    }
  }
  // The branch for /va already refuses it after a name. This catches the other order, /va followed
  // by /v or /ve.
  if (o->allValues && o->haveName) {
    *status = Syntax(command);
    return false;
  }
  return true;
}

bool AskYes(const std::string& question) {
  printf("%s (Yes/No)? ", question.c_str());
  // The question has no line end, so without the flush it could stay in the buffer while the
  // program waits for the answer.
  fflush(stdout);
  char answer[64];
  // End of input counts as No, so a script without input cannot overwrite or delete by accident;
  // the line end closes the open question.
  if (fgets(answer, sizeof answer, stdin) == nullptr) {
    printf("\n");
    return false;
  }
  // Only the first character counts: "y", "Yes" and "yellow" all agree, while an empty line or a
  // leading space declines.
  return answer[0] == 'y' || answer[0] == 'Y';
}

const char* TypeName(uint32_t type) {
  switch (type) {
    case QX_REG_NONE: return "REG_NONE";
    case QX_REG_SZ: return "REG_SZ";
    case QX_REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case QX_REG_BINARY: return "REG_BINARY";
    case QX_REG_DWORD: return "REG_DWORD";
    case 5: return "REG_DWORD_BIG_ENDIAN";
    case 6: return "REG_LINK";
    case QX_REG_MULTI_SZ: return "REG_MULTI_SZ";
    case 8: return "REG_RESOURCE_LIST";
    case 9: return "REG_FULL_RESOURCE_DESCRIPTOR";
    case 10: return "REG_RESOURCE_REQUIREMENTS_LIST";
    case QX_REG_QWORD: return "REG_QWORD";
    // A null result tells PrintValue to show the number itself, so type 12 is printed as 0xc.
    default: return nullptr;
  }
}

// The data column of reg.exe query.
std::string DataText(const QxRegValueRecord& v) {
  const std::vector<unsigned char>& d = v.data;
  char number[32];
  if (v.type == QX_REG_SZ || v.type == QX_REG_EXPAND_SZ) {
    size_t n = 0;
    while (n < d.size() && d[n] != 0) ++n;
    return std::string(d.begin(), d.begin() + static_cast<long>(n));
  }
  if (v.type == QX_REG_MULTI_SZ) {
    std::string out;
    size_t i = 0;
    bool first = true;
    // An empty string ends the list. The bytes a, 0, b, 0, 0 come out as a\0b, the form that add
    // takes back when no separator is given.
    while (i < d.size() && d[i] != 0) {
      if (!first) out += "\\0";
      first = false;
      while (i < d.size() && d[i] != 0) out += static_cast<char>(d[i++]);
      ++i;
    }
    return out;
  }
  if (v.type == QX_REG_DWORD && d.size() == 4) {
    // The lowest byte is stored first: 1e 00 00 00 prints as 0x1e. The cast on the last byte keeps
    // a value of 0x80 or more from being shifted into the sign bit of an int.
    snprintf(number, sizeof number, "0x%x", d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24);
    return number;
  }
  if (v.type == QX_REG_QWORD && d.size() == 8) {
    unsigned long long q = 0;
    // Goes from the highest byte, at index 7, down to index 0, moving what it has up by eight bits
    // each time.
    for (int k = 7; k >= 0; --k) q = q << 8 | d[static_cast<size_t>(k)];
    snprintf(number, sizeof number, "0x%llx", q);
    return number;
  }
  std::string out;
  for (unsigned char c : d) {
    snprintf(number, sizeof number, "%02X", c);
    out += number;
  }
  return out;
}

void PrintValue(const QxRegValueRecord& v) {
  const char* type = TypeName(v.type);
  char unknown[16];
  if (type == nullptr) {
    snprintf(unknown, sizeof unknown, "0x%x", v.type);
    type = unknown;
  }
  printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(), type, DataText(v).c_str());
}

// The result points into the caller's vector, so it is good only while that vector lives and is
// not changed. An empty name finds the default value.
const QxRegValueRecord* FindValue(const std::vector<QxRegValueRecord>& values, const std::string& name) {
  for (const QxRegValueRecord& v : values)
    if (SameNoCase(v.name.c_str(), name.c_str())) return &v;
  return nullptr;
}

int Query(int argc, char** argv) {
  Options o;
  int status = 0;
  if (!ReadOptions(argc, argv, "query ", &o, &status)) return status;
  if (!RegistryReady(false, &status)) return status;
  std::vector<QxRegValueRecord> values;
  // The values are listed even when one name is wanted, because this call also reports a missing
  // key.
  long rc = QxRegListValues(o.path.c_str(), &values);
  if (rc != QX_ERROR_SUCCESS) return RegistryError(rc);
  if (o.haveName) {
    const QxRegValueRecord* v = FindValue(values, o.name);
    // A named value that is missing is an error, but a missing default value is not: it is shown
    // below as "(value not set)".
    if (v == nullptr && !o.name.empty()) return NotFound();
    printf("\n%s\n", o.shown.c_str());
    if (v != nullptr) PrintValue(*v);
    else printf("    (Default)    REG_SZ    (value not set)\n");
    printf("\n");
    return 0;
  }
  std::vector<std::string> subkeys;
  rc = QxRegListSubkeys(o.path.c_str(), &subkeys);
  if (rc != QX_ERROR_SUCCESS) return RegistryError(rc);
  printf("\n");
  // The key's own name is left out when it has subkeys but no values; a key with neither still
  // gets its line, so the output is not blank.
  if (!values.empty() || subkeys.empty()) printf("%s\n", o.shown.c_str());
  for (const QxRegValueRecord& v : values) PrintValue(v);
  if (!values.empty() && !subkeys.empty()) printf("\n");
  for (const std::string& s : subkeys) printf("%s\\%s\n", o.shown.c_str(), s.c_str());
  return 0;
}

// Reads decimal, or hex after 0x, and leaves value untouched on failure. Empty text gives 0, but
// "0x" without digits is refused, as are signs and spaces. For example, 0x1e runs through 1 and
// then 1 * 16 + 14 = 30.
bool ParseDword(const std::string& text, uint32_t* value) {
  if (text.empty()) {
    *value = 0;
    return true;
  }
  const char* s = text.c_str();
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (*s == 0) return false;
  unsigned long long v = 0;
  for (; *s; ++s) {
    int digit;
    if (*s >= '0' && *s <= '9') digit = *s - '0';
    else if (base == 16 && *s >= 'a' && *s <= 'f') digit = *s - 'a' + 10;
    else if (base == 16 && *s >= 'A' && *s <= 'F') digit = *s - 'A' + 10;
    else return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is. 4294967295 passes and 4294967296 is
    // refused.
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// The bytes reg.exe stores for /t TYPE /d DATA; false with the message printed.
bool EncodeData(const Options& o, uint32_t* type, std::vector<unsigned char>* bytes, int* status) {
  std::string t = o.haveType ? o.type : "REG_SZ";
  bytes->clear();
  if (SameNoCase(t.c_str(), "REG_SZ") || SameNoCase(t.c_str(), "REG_EXPAND_SZ")) {
    *type = SameNoCase(t.c_str(), "REG_SZ") ? QX_REG_SZ : QX_REG_EXPAND_SZ;
    bytes->assign(o.data.begin(), o.data.end());
    // The terminating null is part of the stored data, so even an empty string takes one byte.
    bytes->push_back(0);
  } else if (SameNoCase(t.c_str(), "REG_MULTI_SZ")) {
    *type = QX_REG_MULTI_SZ;
    const std::string& d = o.data;
    for (size_t i = 0; i < d.size(); ++i) {
      // With a separator given, only that character splits the strings and a typed \0 stays as two
      // ordinary characters; without one, the backslash and the zero together become a single null
      // byte.
      if (o.haveSeparator && d[i] == o.separator) {
        bytes->push_back(0);
      } else if (!o.haveSeparator && d[i] == '\\' && i + 1 < d.size() && d[i + 1] == '0') {
        bytes->push_back(0);
        ++i;
      } else {
        bytes->push_back(static_cast<unsigned char>(d[i]));
      }
    }
    // The first null ends the last string and the second ends the list, so a\0b is stored as a, 0,
    // b, 0, 0. Empty data gets only the list's end, a single null.
    if (!d.empty()) bytes->push_back(0);
    bytes->push_back(0);
  } else if (SameNoCase(t.c_str(), "REG_DWORD")) {
    *type = QX_REG_DWORD;
    uint32_t v = 0;
    if (!ParseDword(o.data, &v)) {
      *status = Error("Invalid syntax. Specify valid numeric value for REG_DWORD (decimal, or hex with 0x).");
      return false;
    }
    // Writes the lowest byte first, the order DataText reads: 30 becomes 1e 00 00 00.
    for (int k = 0; k < 4; ++k) bytes->push_back(static_cast<unsigned char>(v >> (8 * k)));
  } else if (SameNoCase(t.c_str(), "REG_BINARY")) {
    *type = QX_REG_BINARY;
    const std::string& d = o.data;
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // The even length is checked first, so the loop can read two digits at a time without running
    // past the end. Empty data passes and gives a value of no bytes.
    if (d.size() % 2 != 0) {
      *status = Error("Invalid syntax. Specify REG_BINARY data as pairs of hex digits, e.g. 0102ff.");
      return false;
    }
    for (size_t i = 0; i < d.size(); i += 2) {
      int hi = hex(d[i]), lo = hex(d[i + 1]);
      if (hi < 0 || lo < 0) {
        *status = Error("Invalid syntax. Specify REG_BINARY data as pairs of hex digits, e.g. 0102ff.");
        return false;
      }
      bytes->push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
  } else {
    *status = Error("Invalid type: use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD or REG_BINARY.");
    return false;
  }
  return true;
}

int Add(int argc, char** argv) {
  Options o;
  int status = 0;
  if (!ReadOptions(argc, argv, "add ", &o, &status)) return status;
  if (!RegistryReady(true, &status)) return status;
  // Any of name, type or data asks for a value to be set; with none of them only the key is
  // created. The separator alone does not count.
  bool setValue = o.haveName || o.haveType || o.haveData;  // without /v: the default value
  uint32_t type = QX_REG_SZ;
  std::vector<unsigned char> bytes;
  // The data is encoded before the key is created, so a bad number or type leaves no new key
  // behind.
  if (setValue && !EncodeData(o, &type, &bytes, &status)) return status;
  QxRegKey key = nullptr;
  long rc = QxRegCreateKey(o.path.c_str(), &key);
  if (rc != QX_ERROR_SUCCESS) return RegistryError(rc);
  if (setValue) {
    uint32_t size = 0;
    // Asks only for the size, as a test of existence. If the value exists then its key did too, so
    // a No below leaves the registry as it was.
    bool exists = QxRegQueryValue(key, o.name.c_str(), nullptr, nullptr, &size) == QX_ERROR_SUCCESS;
    if (exists && !o.force &&
        !AskYes("Value " + (o.name.empty() ? std::string("(Default)") : o.name) + " exists, overwrite")) {
      QxRegCloseKey(key);
      return Error("The operation was canceled by the user.");
    }
    // A null pointer goes with a size of 0, which happens only for REG_BINARY without data, as the
    // other types store at least one byte.
    rc = QxRegSetValue(key, o.name.c_str(), type, bytes.empty() ? nullptr : bytes.data(),
                       static_cast<uint32_t>(bytes.size()));
  }
  QxRegCloseKey(key);
  if (rc != QX_ERROR_SUCCESS) return RegistryError(rc);
  return Done();
}

int Delete(int argc, char** argv) {
  Options o;
  int status = 0;
  if (!ReadOptions(argc, argv, "delete ", &o, &status)) return status;
  if (!RegistryReady(false, &status)) return status;
  // Checked before the user is asked anything, as is the named value further down, so nobody
  // confirms the deletion of something that is not there.
  if (!QxRegKeyExists(o.path.c_str())) return NotFound();
  long rc;
  if (o.haveName || o.allValues) {
    std::vector<QxRegValueRecord> values;
    rc = QxRegListValues(o.path.c_str(), &values);
    if (rc != QX_ERROR_SUCCESS) return RegistryError(rc);
    if (o.haveName && FindValue(values, o.name) == nullptr) return NotFound();
    std::string question = o.allValues ? "Delete all values under the registry key " + o.shown
                                       : "Delete the registry value " + (o.name.empty() ? "(Default)" : o.name);
    if (!o.force && !AskYes(question)) return Error("The operation was canceled by the user.");
    QxRegKey key = nullptr;
    rc = QxRegOpenKey(o.path.c_str(), &key);
    if (rc != QX_ERROR_SUCCESS) return RegistryError(rc);
    if (o.allValues) {
      // Walks the list taken before the question, which the deletions do not alter. The first
      // failure ends the loop, and its code stays in rc for the report below.
      for (const QxRegValueRecord& v : values)
        if ((rc = QxRegDeleteValue(key, v.name.c_str())) != QX_ERROR_SUCCESS) break;
    } else {
      rc = QxRegDeleteValue(key, o.name.c_str());
    }
    QxRegCloseKey(key);
  } else {
    // Only deleting the root as a key is refused; its values can still be removed with /v, /ve or
    // /va.
    if (o.path.empty()) return Error("HKEY_LOCAL_MACHINE itself cannot be deleted.");
    if (!o.force && !AskYes("Permanently delete the registry key " + o.shown))
      return Error("The operation was canceled by the user.");
    rc = QxRegDeleteKeyTree(o.path.c_str());
  }
  if (rc != QX_ERROR_SUCCESS) return RegistryError(rc);
  return Done();
}

// Gathers the file piece by piece and puts the reason in why when it returns false. bytes may then
// hold part of the file, so callers use it only after true.
bool ReadWholeFile(const char* path, std::vector<unsigned char>* bytes, std::string* why) {
  bytes->clear();
  QxInput in = QxOpenInput(path, QX_READ_BINARY);
  if (in == nullptr) {
    *why = strerror(errno);
    return false;
  }
  char chunk[65536];
  size_t n;
  while ((n = QxReadLine(in, chunk, sizeof chunk)) > 0) {
    // The size is tested before the piece is added, so the buffer never holds more than the limit;
    // a file of exactly 67,108,864 bytes is still accepted.
    if (bytes->size() + n > kMaxRegFile) {
      QxCloseInput(in);
      *why = "the file is larger than 64 MB";
      return false;
    }
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  QxCloseInput(in);
  return true;
}

// Carries out one parsed operation and returns its registry code. Deleting something already gone
// counts as success, so the same file can be imported twice.
long ApplyOp(const QxRegFileOp& op) {
  QxRegKey key = nullptr;
  long rc = QX_ERROR_SUCCESS;
  switch (op.kind) {
    case QxRegFileOp::CREATE_KEY:
      rc = QxRegCreateKey(op.key.c_str(), &key);
      break;
    case QxRegFileOp::DELETE_KEY:
      rc = QxRegDeleteKeyTree(op.key.c_str());
      if (rc == QX_ERROR_FILE_NOT_FOUND) rc = QX_ERROR_SUCCESS;  // already gone
      break;
    case QxRegFileOp::SET_VALUE:
      // A value may be set in a key that does not exist yet, so the key is created or opened
      // first.
      rc = QxRegCreateKey(op.key.c_str(), &key);
      if (rc == QX_ERROR_SUCCESS)
        rc = QxRegSetValue(key, op.name.c_str(), op.type, op.data.empty() ? nullptr : op.data.data(),
                           static_cast<uint32_t>(op.data.size()));
      break;
    case QxRegFileOp::DELETE_VALUE:
      // Opens and does not create, so removing a value from a missing key does not bring the key
      // into being.
      rc = QxRegOpenKey(op.key.c_str(), &key);
      if (rc == QX_ERROR_SUCCESS) rc = QxRegDeleteValue(key, op.name.c_str());
      if (rc == QX_ERROR_FILE_NOT_FOUND) rc = QX_ERROR_SUCCESS;  // already gone
      break;
  }
  QxRegCloseKey(key);
  return rc;
}

int Import(int argc, char** argv) {
  if (argc != 3) return Syntax("import ");
  const char* file = argv[2];
  std::vector<unsigned char> bytes;
  std::string why;
  if (!ReadWholeFile(file, &bytes, &why)) {
    printf("ERROR: cannot read %s: %s\n", file, why.c_str());
    return 1;
  }
  std::vector<QxRegFileOp> ops;
  QxRegFileError error;
  // Parsing comes before RegistryReady, so a malformed file cannot cause a registry file to be
  // created.
  if (!QxParseRegFile(bytes.data(), bytes.size(), &ops, &error)) {
    printf("ERROR: %s line %d: %s; nothing was imported.\n", file, error.line, error.message.c_str());
    return 1;
  }
  int status = 0;
  if (!RegistryReady(true, &status)) return status;
  long rc = QxRegBeginBatch();
  if (rc != QX_ERROR_SUCCESS) return RegistryError(rc);
  // The order of the file is kept, which matters when a key is deleted and then filled again.
  for (const QxRegFileOp& op : ops) {
    rc = ApplyOp(op);
    if (rc != QX_ERROR_SUCCESS) {
      // Each way out of the loop must end the batch; this one drops the operations already
      // applied, so the line printed below holds true.
      QxRegRollbackBatch();
      printf("ERROR: %s line %d: the registry refused the change (error %ld); nothing was imported.\n", file,
             op.line, rc);
      return 1;
    }
  }
  rc = QxRegCommitBatch();
  if (rc != QX_ERROR_SUCCESS) return RegistryError(rc);
  return Done();
}

// Adds the key at path and then its subkeys, each followed at once by its own, so a parent stands
// before its children. On an error keys holds only part of the tree and must not be written out.
long CollectTree(const std::string& path, std::vector<QxRegExportKey>* keys, int depth) {
  // Bounds the recursion: the starting key has depth 0, and a key at depth 513 makes the whole
  // export fail.
  if (depth > 512) return QX_ERROR_INVALID_PARAMETER;
  QxRegExportKey key;
  key.path = path;
  long rc = QxRegListValues(path.c_str(), &key.values);
  if (rc != QX_ERROR_SUCCESS) return rc;
  keys->push_back(std::move(key));
  std::vector<std::string> subkeys;
  rc = QxRegListSubkeys(path.c_str(), &subkeys);
  if (rc != QX_ERROR_SUCCESS) return rc;
  for (const std::string& s : subkeys) {
    // Under the root the path is empty, and joining it would put a backslash in front of the name.
    rc = CollectTree(path.empty() ? s : path + "\\" + s, keys, depth + 1);
    if (rc != QX_ERROR_SUCCESS) return rc;
  }
  return QX_ERROR_SUCCESS;
}

int Export(int argc, char** argv) {
  // /y is accepted as a fifth argument but changes nothing, since an existing file is replaced
  // without a question either way.
  if (argc < 4 || argc > 5 || (argc == 5 && !IsOption(argv[4], "y"))) return Syntax("export ");
  std::string path;
  if (!QxRegSplitRoot(argv[2], &path))
    return Error("Invalid key name: only keys under HKLM (HKEY_LOCAL_MACHINE) are kept here.");
  int status = 0;
  if (!RegistryReady(false, &status)) return status;
  if (!QxRegKeyExists(path.c_str())) return NotFound();
  std::vector<QxRegExportKey> keys;
  // One transaction, so the file shows the registry at one moment.
  long rc = QxRegBeginBatch();
  if (rc == QX_ERROR_SUCCESS) {
    rc = CollectTree(path, &keys, 0);
    // Nothing was written, so a rollback is enough to end the transaction. It runs whether or not
    // the walk succeeded, and rc keeps the result of the walk.
    QxRegRollbackBatch();
  }
  if (rc != QX_ERROR_SUCCESS) return RegistryError(rc);
  std::vector<unsigned char> bytes;
  QxFormatRegFile(keys, &bytes);
  QxReplaceFile out;
  bool ok = QxReplaceBegin(&out, argv[3], false);
  // A short write is noted in out before the commit, which is handed the same structure and whose
  // result decides success; the message below takes its error code from there too.
  if (ok && fwrite(bytes.data(), 1, bytes.size(), out.stream) != bytes.size()) {
    out.failed = true;
    out.error = static_cast<uint32_t>(errno);
  }
  if (ok) ok = QxReplaceCommit(&out);
  if (!ok) {
    printf("ERROR: cannot write %s: %s\n", argv[3], strerror(static_cast<int>(out.error)));
    return 1;
  }
  return Done();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Syntax("");
  const char* command = argv[1];
  // Help is recognised as the command or directly after it, as in "qxreg add /?", and is tested
  // first so that /? is not taken for a key name.
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 || strcmp(command, "/?") == 0 ||
      (argc >= 3 && (strcmp(argv[2], "/?") == 0 || strcmp(argv[2], "--help") == 0))) {
    fputs(kHelp, stdout);
    return 0;
  }
  if (SameNoCase(command, "query")) return Query(argc, argv);
  if (SameNoCase(command, "add")) return Add(argc, argv);
  if (SameNoCase(command, "delete")) return Delete(argc, argv);
  if (SameNoCase(command, "import")) return Import(argc, argv);
  if (SameNoCase(command, "export")) return Export(argc, argv);
  printf("ERROR: Invalid operation %s.\nType \"qxreg --help\" for usage.\n", command);
  return 1;
}

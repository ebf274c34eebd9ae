// tests/support/host_support.h: shared helpers of the host tests.
// A private scratch folder and registry file per test, registry values set
// and read through the platform layer, files copied from tests/data/host,
// and running qxhost or a fresh process that loads the built library.
// The test process never keeps a registry connection across a fork.
#pragma once

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/entry_points.h"
#include "host/settings.h"
#include "platform/registry.h"
#include "platform/registry_seams.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace hosttest {

using qxtest::Occurrences;
using qxtest::ReadFile;
using qxtest::WriteFile;

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A scratch folder with its own registry file; QX_REGISTRY points at it.
class ScratchFolder : public qxtest::TempFolder {
 public:
  ScratchFolder() : TempFolder("qxhost_test") { UsePrivateRegistry(); }
  // Copies tests/data/host/NAME into the folder; returns the copy's path.
  std::string Copy(const std::string& name, const std::string& as = "") const {
    std::string target = *this / (as.empty() ? name : as);
    WriteFile(target, ReadFile(std::string(QX_TEST_DATA) + "/host/" + name));
    return target;
  }
};

inline void SetDword(const char* key, const char* name, uint32_t value) {
  QxRegKey handle = nullptr;
  ASSERT_EQ(QX_ERROR_SUCCESS, QxRegCreateKey(key, &handle));
  EXPECT_EQ(QX_ERROR_SUCCESS, QxRegSetValue(handle, name, QX_REG_DWORD,
                                            reinterpret_cast<const unsigned char*>(&value), 4));
  QxRegCloseKey(handle);
}

inline void SetString(const char* key, const char* name, const std::string& value) {
  QxRegKey handle = nullptr;
  ASSERT_EQ(QX_ERROR_SUCCESS, QxRegCreateKey(key, &handle));
  EXPECT_EQ(QX_ERROR_SUCCESS,
            QxRegSetValue(handle, name, QX_REG_SZ,
                          reinterpret_cast<const unsigned char*>(value.c_str()),
                          (uint32_t)value.size() + 1));
  QxRegCloseKey(handle);
}

// The value, or -1 when it cannot be read.
inline int64_t GetDword(const char* key, const char* name) {
  QxRegKey handle = nullptr;
  if (QxRegOpenKey(key, &handle) != QX_ERROR_SUCCESS) return -1;
  uint32_t value = 0, size = 4, type = 0;
  long status = QxRegQueryValue(handle, name, &type,
                                reinterpret_cast<unsigned char*>(&value), &size);
  QxRegCloseKey(handle);
  return status == QX_ERROR_SUCCESS ? (int64_t)value : -1;
}

inline std::string Tag(const char* tag, const std::string& value) {
  return std::string("<") + tag + ">" + value + "</" + tag + ">";
}
inline std::string ClassifyRequest(const std::string& path, const std::string& cmd = "") {
  return Tag("FILENAME", path) + (cmd.empty() ? "" : Tag("CMDFILE", cmd));
}

// Four messages of the fixtures, each with the command file that makes
// automatic training learn it (or not): good sender, unauthenticated
// sender, trap recipient, both.
const char* const kAutoTrainSources[4][2] = {{"ham1.eml", "cmd_good.txt"},
                                             {"ham2.eml", "cmd_unauthenticated.txt"},
                                             {"spam1.eml", "cmd_trap.txt"},
                                             {"spam2.eml", "cmd_good_and_trap.txt"}};

// Automatic training on, by the address lists that kAutoTrainSources'
// command files meet, with tolerances that never hold a message back and
// the queue drained at every check.
inline void UseAddressListTraining() {
  SetDword(QX_MAIN_KEY, "Bayesian Training Mode", 1);
  SetDword(QX_MAIN_KEY, "Bayesian Ham Tolerance", 1000);
  SetDword(QX_MAIN_KEY, "Bayesian Spam Tolerance", 1000);
  SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 0);
  SetString(QX_MAIN_KEY, "Good Mail Addresses", "*@example.com");
  SetString(QX_MAIN_KEY, "Known Spammer Addresses", "trap@example.org");
}

// The library's exports, resolved in a child process. They are __stdcall
// on Windows (QX_CALL): called through a pointer of another convention,
// every call would leave the caller's stack four words off.
typedef int32_t(QX_CALL* InitializeFn)(const char*, void*, void*, void*);
typedef int32_t(QX_CALL* ExecuteFn)(const char*, void*, char*, int32_t*);
typedef int32_t(QX_CALL* CleanUpFn)(void*, void*, void*, void*);

struct Library {
  InitializeFn initialize;
  ExecuteFn execute;
  CleanUpFn cleanUp;

  void Init(const std::string& request) { initialize(request.c_str(), nullptr, nullptr, nullptr); }
  // Runs one request; result and length start as the host's own marks.
  std::string Run(const std::string& request, int32_t* length = nullptr) {
    char result[1024];
    strcpy(result, "untouched");
    int32_t ownLength = -7;
    EXPECT_EQ(1, execute(request.c_str(), nullptr, result, &ownLength));
    if (length) *length = ownLength;
    return result;
  }
  void CleanUp() { cleanUp(nullptr, nullptr, nullptr, nullptr); }
};

// Waits until the file at path holds count lines; false after two minutes.
inline bool WaitForFileLines(const std::string& path, size_t count) {
  for (int i = 0; i < 24000; ++i) {
    std::string text = ReadFile(path);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (lines >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

#if defined(_WIN32)
// On Windows a fresh copy of the library stands in for the forked child:
// QX_BUILD_DIR/qxbayes.dll is loaded (its process attach runs), body runs,
// and the library is unloaded again (process detach), so every case starts
// from the library-load state. Standard output goes to stdoutPath meanwhile.
// Returns 0 when every expectation held.
inline int RunInLibraryChild(const std::function<void(Library&)>& body,
                             const std::string& stdoutPath = "") {
  QxRegReopen();
  fflush(stdout);
  fflush(stderr);
  int saved = -1;
  if (!stdoutPath.empty()) {
    FILE* target = fopen(stdoutPath.c_str(), "wb");
    if (target == nullptr) return 4;
    saved = _dup(1);
    _dup2(_fileno(target), 1);
    fclose(target);
  }
  int status = 0;
  HMODULE handle = LoadLibraryA(QX_BUILD_DIR "/qxbayes.dll");
  if (handle == nullptr) {
    status = 3;
  } else {
    Library library;
    library.initialize = (InitializeFn)(void*)GetProcAddress(handle, "QX_Initialize");
    library.execute = (ExecuteFn)(void*)GetProcAddress(handle, "QX_Execute");
    library.cleanUp = (CleanUpFn)(void*)GetProcAddress(handle, "QX_CleanUp");
    if (!library.initialize || !library.execute || !library.cleanUp) {
      status = 5;
    } else {
      bool before = ::testing::Test::HasFailure();
      body(library);
      status = !before && ::testing::Test::HasFailure() ? 1 : 0;
    }
    fflush(stdout);
    FreeLibrary(handle);
  }
  fflush(stdout);
  if (saved >= 0) {
    _dup2(saved, 1);
    _close(saved);
  }
  QxRegReopen();
  return status;
}

class HostProcess {
 public:
  HostProcess(const std::string& arguments, const std::string& outPath,
              const std::string& logPath)
      : outPath_(outPath) {
    QxRegReopen();
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return;
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE log = qxtest::InheritableFile(logPath, true);
    process_ = qxtest::StartProgram(std::string("'") + QX_BUILD_DIR + "/qxhost' " + arguments + " --out '" +
                                outPath + "'",
                            readEnd, log);
    CloseHandle(readEnd);
    CloseHandle(log);
    if (process_ == nullptr) {
      CloseHandle(writeEnd);
      return;
    }
    pipe_ = _fdopen(_open_osfhandle((intptr_t)writeEnd, 0), "wb");
  }
  ~HostProcess() {
    if (pipe_) Close();
  }
  bool started() const { return pipe_ != nullptr; }
  void Send(const std::string& line) {
    fputs((line + "\n").c_str(), pipe_);
    fflush(pipe_);
  }
  bool WaitForLines(size_t count) { return WaitForFileLines(outPath_, count); }
  int Close() {
    if (pipe_) fclose(pipe_);
    pipe_ = nullptr;
    int status = qxtest::WaitForProgram(process_);
    process_ = nullptr;
    return status;
  }

 private:
  std::string outPath_;
  FILE* pipe_ = nullptr;
  HANDLE process_ = nullptr;
};
#else
// Forks, loads QX_BUILD_DIR/libqxbayes.so in the child and runs body there;
// the child's standard output goes to stdoutPath when it is given. Returns
// the child's exit status: 0 when every expectation in the child held.
inline int RunInLibraryChild(const std::function<void(Library&)>& body,
                             const std::string& stdoutPath = "") {
  QxRegReopen();
  return qxtest::RunInChild([&] {
    if (!stdoutPath.empty()) {
      if (freopen(stdoutPath.c_str(), "w", stdout) == nullptr) return 4;
    }
    void* handle = dlopen(QX_BUILD_DIR "/libqxbayes.so", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      fprintf(stderr, "dlopen: %s\n", dlerror());
      return 3;
    }
    Library library;
    library.initialize = (InitializeFn)dlsym(handle, "QX_Initialize");
    library.execute = (ExecuteFn)dlsym(handle, "QX_Execute");
    library.cleanUp = (CleanUpFn)dlsym(handle, "QX_CleanUp");
    if (!library.initialize || !library.execute || !library.cleanUp) return 5;
    body(library);
    fflush(stdout);
    dlclose(handle);
    QxRegReopen();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

// qxhost fed line by line through a pipe; its result lines go to outPath.
class HostProcess {
 public:
  HostProcess(const std::string& arguments, const std::string& outPath,
              const std::string& logPath)
      : outPath_(outPath) {
    QxRegReopen();
    std::string command = std::string("'") + QX_BUILD_DIR + "/qxhost' " + arguments +
                          " --out '" + outPath + "' > '" + logPath + "' 2>&1";
    pipe_ = popen(command.c_str(), "w");
  }
  ~HostProcess() {
    if (pipe_) pclose(pipe_);
  }
  bool started() const { return pipe_ != nullptr; }
  void Send(const std::string& line) {
    fputs((line + "\n").c_str(), pipe_);
    fflush(pipe_);
  }
  // Waits until the out file holds count lines; false after two minutes.
  bool WaitForLines(size_t count) { return WaitForFileLines(outPath_, count); }
  // Ends the input; the exit status of qxhost.
  int Close() {
    int status = pclose(pipe_);
    pipe_ = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

 private:
  std::string outPath_;
  FILE* pipe_ = nullptr;
};

#endif

// Runs a program as qxtest::RunProgram does (its errors with its output),
// after closing this process's registry connection.
inline int RunProgram(const std::string& commandLine, const std::string& inputPath,
                      const std::string& outputPath) {
  QxRegReopen();
  return qxtest::RunProgram(commandLine, inputPath, outputPath);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Text dictionary file: header totals and token -> (spam, ham).
struct DictionaryFile {
  long spamTotal = -1;
  long hamTotal = -1;
  std::map<std::string, std::pair<long, long>> tokens;
};

inline DictionaryFile ParseDictionary(const std::string& path) {
  DictionaryFile file;
  std::vector<std::string> lines = Lines(ReadFile(path));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::stringstream fields(lines[i]);
    std::string text;
    long spam = 0, ham = 0;
    std::getline(fields, text, '\t');
    fields >> spam >> ham;
    if (i == 0) {
      file.spamTotal = spam;
      file.hamTotal = ham;
    } else {
      file.tokens[text] = {spam, ham};
    }
  }
  return file;
}

}  // namespace hosttest

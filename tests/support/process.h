// tests/support/process.h: code and programs run in processes of their own.
// On Linux a body runs in a forked child (StartChild, WaitChild,
// RunInChild); Windows has no fork, so there RunCaseInChild starts this test
// program again for the current case. RunProgram starts a command written
// as for sh on both, its standard handles on files. A child never runs the
// destructors or exit handlers of the test program, and everything buffered
// is flushed before the fork, so nothing is written twice.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "platform/registry_admin.h"
#include "platform/system.h"

namespace qxtest {

#if !defined(_WIN32)

// Forks; the child runs body and exits with its result. The child's pid,
// or -1 when no child could be made.
inline pid_t StartChild(const std::function<int()>& body) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int status = body();
    fflush(stdout);
    fflush(stderr);
    _exit(status);
  }
  return pid;
}

// A child's exit status; 128 plus the signal's number when a signal ended
// it, -1 when it cannot be waited for.
inline int WaitChild(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int RunInChild(const std::function<int()>& body) { return WaitChild(StartChild(body)); }

#else

// The words of a command written as for sh: blanks separate words, single
// or double quotes keep blanks (and each other) inside one.
inline std::vector<std::string> ShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) quote = 0; else word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// One argument quoted for a Windows command line (the rules of CommandLineToArgvW).
inline std::string QuoteArgument(const std::string& arg) {
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

// The Windows command line for a command written for the POSIX build: the
// programs of the build get their .exe name; qxreg, which speaks reg.exe's
// syntax, becomes Wine's own reg.exe, with HKLM mapped to the private test
// key that QX_REGISTRY selects (made first, so the library finds it).
inline std::string WindowsCommandLine(const std::string& commandLine) {
  std::vector<std::string> words = ShellWords(commandLine);
  if (words.empty()) return "";
  std::string& program = words[0];
  bool registryTool = program.size() >= 6 && program.compare(program.size() - 6, 6, "/qxreg") == 0;
  if (registryTool) {
    program = "reg";
    QxRegKeyExists("SOFTWARE");
    const char* env = getenv("QX_REGISTRY");
    std::string name;
    for (const char* p = env ? env : ""; *p; ++p) name += (*p == '/' || *p == '\\' || *p == ':') ? '_' : *p;
    if (name.size() > 200) name = name.substr(name.size() - 200);
    for (size_t i = 1; i < words.size(); ++i) {
      if (env != nullptr && words[i].compare(0, 5, "HKLM\\") == 0)
        words[i] = "HKCU\\Software\\QxbayesTest\\" + name + "\\" + words[i].substr(5);
    }
  } else if (program.size() < 4 || program.compare(program.size() - 4, 4, ".exe") != 0) {
    program += ".exe";
  }
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + QuoteArgument(word);
  return line;
}

inline HANDLE InheritableFile(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.empty() ? "NUL" : path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts the command with the given standard handles; null on failure.
inline HANDLE StartProgram(const std::string& commandLine, HANDLE input, HANDLE output,
                           HANDLE error = nullptr) {
  std::string line = WindowsCommandLine(commandLine);
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back(0);
  STARTUPINFOA start;
  memset(&start, 0, sizeof start);
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = input;
  start.hStdOutput = output;
  start.hStdError = error ? error : output;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process))
    return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

// The exit code of a started process, 127 when none was started, -1 when
// it did not end within timeoutMs.
inline int WaitForProgram(HANDLE process, DWORD timeoutMs = INFINITE) {
  if (process == nullptr) return 127;
  if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) {
    CloseHandle(process);
    return -1;
  }
  DWORD code = 128;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return (int)code;
}

// Starts this program again, with variable set to value in its environment
// and the arguments after its name; the process, or null.
inline HANDLE StartThisProgram(const char* variable, const std::string& value,
                               const std::string& arguments = "") {
  char self[MAX_PATH];
  QxExecutablePath(self, sizeof self);
  std::string line = std::string("\"") + self + "\"" + (arguments.empty() ? "" : " " + arguments);
  SetEnvironmentVariableA(variable, value.c_str());
  STARTUPINFOA start;
  memset(&start, 0, sizeof start);
  start.cb = sizeof start;
  PROCESS_INFORMATION process;
  BOOL made = CreateProcessA(self, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &process);
  SetEnvironmentVariableA(variable, nullptr);
  if (!made) return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

#endif

// Runs body in a process of its own and gives that process's exit status
// (0 when body returned 0). On Linux a forked child runs body. On Windows
// this program is started again for the current test case alone (with
// QX_CASE_CHILD set); there the case runs up to this call again, body runs
// in place, and its result decides the case, whose outcome is the exit
// status the parent sees. So a case that uses it must make everything body
// needs afresh on its way to the call, and leave checks of the child's work
// to body.
inline int RunCaseInChild(const std::function<int()>& body) {
#if defined(_WIN32)
  const char* child = getenv("QX_CASE_CHILD");
  if (child != nullptr && child[0] != 0) return body();
  fflush(stdout);
  fflush(stderr);
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  return WaitForProgram(StartThisProgram("QX_CASE_CHILD", "1", filter), 120000);
#else
  return RunInChild(body);
#endif
}

// Runs a command written for sh (program and arguments, quoted as sh quotes
// them) with standard input from inputPath (empty: none), standard output
// into outputPath and standard error into errorPath (empty: with the
// output). Its exit status; 127 when it could not be started, 128 when it
// did not exit by itself.
inline int RunProgram(const std::string& commandLine, const std::string& inputPath,
                      const std::string& outputPath, const std::string& errorPath = "") {
  fflush(stdout);
  fflush(stderr);
#if defined(_WIN32)
  HANDLE input = InheritableFile(inputPath, false);
  HANDLE output = InheritableFile(outputPath, true);
  HANDLE error = errorPath.empty() ? nullptr : InheritableFile(errorPath, true);
  int status = WaitForProgram(StartProgram(commandLine, input, output, error));
  CloseHandle(input);
  CloseHandle(output);
  if (error) CloseHandle(error);
  return status;
#else
  std::string command = "( " + commandLine + " ) < '" + (inputPath.empty() ? "/dev/null" : inputPath) +
                        "' > '" + outputPath + "' " +
                        (errorPath.empty() ? std::string("2>&1") : "2> '" + errorPath + "'");
  int status = system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 128;
#endif
}

}  // namespace qxtest

// tests/support/full_disk.h: code run as on a disk that is full (Linux only).
// A forked child gets a file-size limit (RLIMIT_FSIZE, with SIGXFSZ ignored)
// so that every write past it fails with EFBIG, as on a disk that is full;
// the parent's files and its registry connection are never touched by it.
#pragma once

#if !defined(_WIN32)

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/registry_seams.h"
#include "tests/support/process.h"

namespace qxtest {

// Runs body in a child whose files may not grow past limit bytes; the
// child's standard output goes to printedPath when one is given (opened
// before the limit holds). The child's exit status: body's result, 100 when
// printedPath could not be made, 101 when the limit could not be set.
inline int RunWithFileLimit(long limit, const std::string& printedPath, const std::function<int()>& body) {
  QxRegReopen();
  return RunInChild([&] {
    if (!printedPath.empty() && freopen(printedPath.c_str(), "w", stdout) == nullptr) return 100;
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit size = {(rlim_t)limit, (rlim_t)limit};
    if (setrlimit(RLIMIT_FSIZE, &size) != 0) return 101;
    return body();
  });
}

}  // namespace qxtest

#endif  // !_WIN32

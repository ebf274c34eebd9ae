// tests/host/update_mutex_test.cpp: the update mutex when its shared object was
// made by another account (root tried the filter once) and cannot be opened.
// The process must still keep its own threads apart and say so once. Each
// case runs in a child with a /dev/shm of its own, as uid 65534, so the
// machine's real QXFLTBFUpdate is never touched; without root or a mount
// namespace the cases are skipped.
// ctest: tsan
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SERVICES/Library/xMutexLock.h"
#include "host/entry_points.h"
#include "host/settings.h"
#include "platform/mutex.h"
#include "platform/registry_seams.h"
#include "tests/support/foreign_shm_support.h"
#include "tests/support/host_support.h"

using namespace hosttest;

namespace {

#if !defined(_WIN32)

const char kLine[] =
    "Could not open the shared mutex QXFLTBFUpdate (Permission denied); this process locks its "
    "own threads only\n";

// The update mutex object as root leaves it: its own, no access for others.
const std::vector<foreignshm::ShmObject> kRootsObject = {{"/QXFLTBFUpdate", 0600, 0}};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

#define SKIP_UNLESS_SUPPORTED(status)                                   \
  if ((status) == foreignshm::kNotPermitted)                            \
  GTEST_SKIP() << "no mount namespace of its own may be made here"

TEST(ForeignUpdateMutex, ProcessAttachStillExcludesTheProcessThreadsAndSaysSo) {
  std::string skip = foreignshm::Unsupported();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ScratchFolder folder;
  ASSERT_TRUE(foreignshm::GiveToOtherUser(folder.path()));
  std::string out = folder / "stdout.txt";
  QxRegReopen();
  int status = foreignshm::RunAsOtherUser(kRootsObject, [&] {
    if (freopen(out.c_str(), "w", stdout) == nullptr) return 2;
    OnProcessAttach();
    EXPECT_NE(gUpdateMutex, nullptr);
    if (gUpdateMutex != nullptr) {
      xMutexLock held(gUpdateMutex, QX_INFINITE);
      std::thread([] { EXPECT_EQ(QxWaitForMutex(gUpdateMutex, 50), QX_WAIT_TIMEOUT); }).join();
    }
    if (gUpdateMutex != nullptr) {
      // Released: another thread takes it (an untimed wait, which the
      // thread checker follows; the mutex is free by now).
      std::thread([] {
        xMutexLock theirs(gUpdateMutex, QX_INFINITE);
        EXPECT_EQ(theirs.state(), 1);
      }).join();
    }
    OnProcessDetach();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  SKIP_UNLESS_SUPPORTED(status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(out), kLine);
}

// qxhost with eight threads, as the mail user, while root's object is in the
// way: classifications, automatic training, queued training and drains all
// run at once. Under ThreadSanitizer any scoring look-up that meets a
// training unguarded fails the run.
TEST(ForeignUpdateMutex, EightHostThreadsRunWithoutARace) {
  std::string skip = foreignshm::Unsupported();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  const auto& sources = kAutoTrainSources;
  UseAddressListTraining();
  const int requests = 400;
  std::vector<std::string> lines;
  for (int i = 0; i < requests; ++i) {
    int m = i % 4;
    std::string name = "m" + std::to_string(i) + ".eml";
    std::string path = folder.Copy(sources[m][0], name);
    if (i % 7 == 3) {
      lines.push_back(Tag("ACTION", i % 2 ? "TRAIN-SPAM" : "TRAIN-HAM") + Tag("FILENAME", path));
    } else {
      lines.push_back(ClassifyRequest(path, folder.Copy(sources[m][1], name + ".cmd")));
    }
  }
  ASSERT_TRUE(foreignshm::GiveToOtherUser(folder.path()));
  std::string log = folder / "host.txt";
  QxRegReopen();
  int status = foreignshm::RunAsOtherUser(kRootsObject, [&] {
    HostProcess host("--threads 8 --init '" + Tag("FILENAME", dictionary) + "'", folder / "out.txt",
                     log);
    if (!host.started()) return 2;
    for (const std::string& line : lines) host.Send(line);
    bool all = host.WaitForLines(requests);
    int hostStatus = host.Close();
    if (!all) return 3;
    return hostStatus == 0 ? 0 : 4;
  });
  SKIP_UNLESS_SUPPORTED(status);
  std::string text = ReadFile(log);
  EXPECT_EQ(status, 0) << text.substr(0, 6000);
  EXPECT_EQ(Count(text, kLine), 1u) << text.substr(0, 2000);
  EXPECT_EQ(Count(text, "ThreadSanitizer"), 0u);
}

#endif  // !_WIN32

}  // namespace

// tests/scoring/markup_accounts_test.cpp: the header markup in a message folder that
// another account controls. A racer swaps names in the folder while markups
// run; messages of other accounts are marked as root and as an account that
// may not give files away; a message that is a symbolic link is not marked.
// The one thing to know: the account cases need root (to make files of other
// accounts and to become one) and are skipped otherwise.
#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scoring/markup.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)

TEST(MarkupAccounts, LinuxOnly) {
  GTEST_SKIP() << "Linux-only: POSIX owners, permission bits and symbolic links in a shared folder";
}

#else

const char kNotReplaced[] =
    "Could not remove original copy of message file. Check if file has readonly set or "
    "if there are permissions issues\r\n";

// Accounts that own nothing on the machine.
const uid_t kOtherUser = 12345;
const gid_t kOtherGroup = 23456;
const uid_t kNobody = 65534;
const gid_t kNogroup = 65534;

using qxtest::FolderNames;
using qxtest::ReadFile;
using qxtest::WriteFile;

struct stat LinkStat(const fs::path& path) {
  struct stat info;
  memset(&info, 0, sizeof info);
  lstat(path.c_str(), &info);
  return info;
}

class MarkupAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.made());
    ASSERT_TRUE(outsideTemp_.made());
    folder_ = temp_.path();
    outside_ = outsideTemp_.path();
  }
  void TearDown() override {
    temp_.Remove();
    outsideTemp_.Remove();
  }
  int Mark(const fs::path& message, const char* value, std::string* printed) {
    testing::internal::CaptureStdout();
    int result = MarkMessageHeader(message.c_str(), "X-QX-Bayesian", value);
    *printed = testing::internal::GetCapturedStdout();
    return result;
  }
  qxtest::TempFolder temp_{"qx_accounts"};
  qxtest::TempFolder outsideTemp_{"qx_accounts_outside"};
  fs::path folder_;
  fs::path outside_;
};

// The folder's owner swaps the copy's name for a link to a file elsewhere,
// and the message's name for a link, while markups run. Nothing outside the
// folder changes, and no copy of the private message is ever readable by
// another account.
TEST_F(MarkupAccountsTest, NamesSwappedDuringMarkupsReachNothingOutside) {
  mode_t oldMask = umask(022);
  const std::string body = "From: a\r\nSubject: s\r\n\r\n" + std::string(256 * 1024, 'b') + "\r\n";
  fs::path message = folder_ / "msg.eml";
  WriteFile(message, body);
  ASSERT_EQ(chmod(message.c_str(), 0600), 0);
  fs::path victim = outside_ / "victim";
  WriteFile(victim, "victim");
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> copiesSeen{0}, copiesExposed{0}, swaps{0};
  std::thread racer([&] {
    const std::string folder = folder_.string() + "/";
    auto started = std::chrono::steady_clock::now();
    for (int round = 0; !stop && round < 2000000; round++) {
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) break;
      DIR* dir = opendir(folder_.c_str());
      if (dir == nullptr) break;
      std::vector<std::string> copies;
      while (struct dirent* entry = readdir(dir))
        if (strncmp(entry->d_name, "_msg.eml", 8) == 0) copies.push_back(entry->d_name);
      closedir(dir);
      for (const std::string& name : copies) {
        std::string path = folder + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode)) {
          copiesSeen++;
          if (info.st_mode & 077) copiesExposed++;
          // The copy is taken away and a link to the victim put in its place.
          if (rename(path.c_str(), (folder + "taken").c_str()) == 0 &&
              symlink(victim.c_str(), path.c_str()) == 0)
            swaps++;
        } else if (S_ISLNK(info.st_mode) && round % 64 == 0) {
          unlink(path.c_str());
        }
      }
      unlink((folder + "taken").c_str());
      if (round % 16 == 0) {
        // The message itself for a moment a link to the victim.
        std::string saved = folder + "saved";
        if (rename(message.c_str(), saved.c_str()) == 0) {
          symlink(victim.c_str(), message.c_str());
          std::this_thread::yield();
          unlink(message.c_str());
          rename(saved.c_str(), message.c_str());
        }
      }
    }
  });

  auto started = std::chrono::steady_clock::now();
  int markups = 0;
  testing::internal::CaptureStdout();
  // Until the racer has had its chances (it must have seen at least one
  // copy), or 10 s: on a loaded machine 20,000 markups may pass before the
  // racer thread first runs.
  while ((markups < 20000 || copiesSeen == 0) && swaps < 50 &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    MarkMessageHeader(message.c_str(), "X-QX-Bayesian", "99.5");
    markups++;
  }
  testing::internal::GetCapturedStdout();
  stop = true;
  racer.join();
  umask(oldMask);

  EXPECT_GT(copiesSeen.load(), 0) << "the racer never saw a copy in " << markups << " markups";
  EXPECT_EQ(copiesExposed.load(), 0) << "of " << copiesSeen.load() << " copies seen";
  EXPECT_EQ(ReadFile(victim), "victim");
  EXPECT_EQ(LinkStat(victim).st_mode & 07777, 0644u);
  EXPECT_EQ(FolderNames(outside_), std::set<std::string>{"victim"});
  // The message's own name holds the old text or the marked one, or, when
  // the racer put its link there just before the rename, that link.
  struct stat info = LinkStat(message);
  if (S_ISLNK(info.st_mode)) {
    EXPECT_EQ(fs::read_symlink(message), victim);
  } else {
    std::string after = ReadFile(message);
    EXPECT_TRUE(after == body || after == "From: a\r\nSubject: s\r\nX-QX-Bayesian: 99.5\r\n\r\n" +
                                              std::string(256 * 1024, 'b') + "\r\n");
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
}

TEST_F(MarkupAccountsTest, SymbolicLinkMessageNotMarked) {
  const std::string body = "From: a\r\n\r\nbody\r\n";
  WriteFile(folder_ / "target.eml", body);
  struct Case {
    const char* what;
    const char* points;
  } cases[] = {{"a link to a message", "target.eml"},
               {"a link to nothing", "gone.eml"},
               {"a link to standard input", "/proc/self/fd/0"}};
  fs::path link = folder_ / "link.eml";
  for (const Case& c : cases) {
    fs::remove(link);
    fs::create_symlink(c.points, link);
    std::string printed;
    EXPECT_EQ(Mark(link, "1", &printed), 1) << c.what;
    EXPECT_EQ(printed, "Message file " + link.string() + " is a symbolic link; it is not marked\r\n") << c.what;
    EXPECT_TRUE(fs::is_symlink(link)) << c.what;
    EXPECT_EQ(fs::read_symlink(link).string(), c.points) << c.what;
    EXPECT_EQ(ReadFile(folder_ / "target.eml"), body) << c.what;
    EXPECT_EQ(FolderNames(folder_), (std::set<std::string>{"link.eml", "target.eml"})) << c.what;
  }
}

// Run as root, the marked message keeps its owner, group and mode, set-id
// bits included.
TEST_F(MarkupAccountsTest, RootKeepsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the messages belong to other accounts";
  struct Case {
    uid_t owner;
    gid_t group;
    mode_t mode;
  } cases[] = {
      {kOtherUser, kOtherGroup, 0640},
      {kOtherUser, kOtherGroup, 0600},
      {kOtherUser, 0, 04750},
      {0, kOtherGroup, 02660},
  };
  fs::path message = folder_ / "msg.eml";
  for (const Case& c : cases) {
    WriteFile(message, "From: a\r\n\r\nbody\r\n");
    ASSERT_EQ(chown(message.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(message.c_str(), c.mode), 0);
    std::string printed;
    EXPECT_EQ(Mark(message, "7", &printed), 1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(ReadFile(message), "From: a\r\nX-QX-Bayesian: 7\r\n\r\nbody\r\n");
    struct stat info = LinkStat(message);
    EXPECT_EQ(info.st_uid, c.owner) << std::oct << c.mode;
    EXPECT_EQ(info.st_gid, c.group) << std::oct << c.mode;
    EXPECT_EQ(info.st_mode & 07777, c.mode) << std::oct << (info.st_mode & 07777) << " for " << c.mode;
    EXPECT_EQ(FolderNames(folder_), std::set<std::string>{"msg.eml"});
  }
}

// An account that may not give a file away marks another account's message
// only when every access that the message gave stays: what its owner and
// group had must be everyone's already. Otherwise the message stays as it
// was, with one line. Set-id bits never go to a file of a new owner.
TEST_F(MarkupAccountsTest, OtherAccountsMessageMarkedOnlyWhenNoReaderIsCutOff) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: to make files of other accounts and become one";
  struct Case {
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool marked;
    mode_t modeAfter;
  } cases[] = {
      {kOtherUser, kOtherGroup, 0666, true, 0666},
      {kOtherUser, kOtherGroup, 0606, true, 0606},   // the group had nothing
      {kOtherUser, kOtherGroup, 06777, true, 0777},  // set-id bits dropped
      {kOtherUser, kOtherGroup, 0644, false, 0},     // the owner would lose writing
      {kOtherUser, kOtherGroup, 0674, false, 0},     // the group would lose writing
      {kNobody, kOtherGroup, 0640, false, 0},        // the group would lose reading
      {kNobody, kOtherGroup, 0604, true, 0604},      // own file, the group had nothing
  };
  const size_t count = sizeof cases / sizeof cases[0];
  const std::string body = "From: a\r\n\r\nbody\r\n";
  ASSERT_EQ(chown(folder_.c_str(), kNobody, kNogroup), 0);
  for (size_t i = 0; i < count; i++) {
    fs::path message = folder_ / ("msg" + std::to_string(i) + ".eml");
    WriteFile(message, body);
    ASSERT_EQ(chown(message.c_str(), cases[i].owner, cases[i].group), 0);
    ASSERT_EQ(chmod(message.c_str(), cases[i].mode), 0);
  }
  ASSERT_EQ(qxtest::RunInChild([&] {
              if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) return 2;
              for (size_t i = 0; i < count; i++) {
                std::string printed = (folder_ / ("printed" + std::to_string(i))).string();
                int fd = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0) return 3;
                dup2(fd, 1);
                close(fd);
                MarkMessageHeader((folder_ / ("msg" + std::to_string(i) + ".eml")).c_str(), "X-QX-Bayesian",
                                  "7");
                fflush(stdout);
              }
              return 0;
            }),
            0);
  std::set<std::string> expected;
  for (size_t i = 0; i < count; i++) {
    const Case& c = cases[i];
    std::string name = "msg" + std::to_string(i) + ".eml";
    expected.insert(name);
    expected.insert("printed" + std::to_string(i));
    struct stat info = LinkStat(folder_ / name);
    std::string printed = ReadFile(folder_ / ("printed" + std::to_string(i)));
    char trace[64];
    snprintf(trace, sizeof trace, "mode %04o, owner %u", (unsigned)c.mode, (unsigned)c.owner);
    SCOPED_TRACE(trace);
    if (c.marked) {
      EXPECT_EQ(printed, "");
      EXPECT_EQ(ReadFile(folder_ / name), "From: a\r\nX-QX-Bayesian: 7\r\n\r\nbody\r\n");
      EXPECT_EQ(info.st_uid, kNobody);
      EXPECT_EQ(info.st_mode & 07777, c.modeAfter);
    } else {
      EXPECT_EQ(printed, kNotReplaced);
      EXPECT_EQ(ReadFile(folder_ / name), body);
      EXPECT_EQ(info.st_uid, c.owner);
      EXPECT_EQ(info.st_gid, c.group);
      EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
  }
  EXPECT_EQ(FolderNames(folder_), expected);
}

#endif

}  // namespace

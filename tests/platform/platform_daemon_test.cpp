// tests/platform/platform_daemon_test.cpp: private folders and files, the read watch,
// the identity drop, the captured standard output and the stop hook of the
// POSIX daemon layer (the milter's). Linux only: the Windows build has no
// daemon and compiles this file to nothing.
#if !defined(_WIN32)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/daemon.h"
#include "tests/support/temp_folder.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing file fails the comparisons
// with real content below.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The stream is a temporary, so the file is closed before this
// returns, and a later read or event check sees a finished write.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  // lstat looks at the name itself, so a symbolic link is not followed to its target. The answer 0
  // for a failed call equals none of the modes the tests expect, so a missing entry cannot pass.
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Gives each test a fresh folder of its own, with the paths built by Path() below it. TearDown
// also runs after a failed assertion, so folders and files a test did not get to remove go with
// it.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qxdaemontest.XXXXXX";
    // mkdtemp writes the chosen name over the X letters, which is why the pattern is a writable
    // array and base_ is taken from it only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + base_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string Path(const std::string& name) { return base_ + "/" + name; }
  QxPrivateFolder Open(const std::string& name) {
    QxPrivateFolder folder;
    char reason[256] = "";
    // ASSERT_TRUE returns without a value and so cannot be used in a function that gives one back.
    // A failed open is recorded here and the test goes on with the folder as it is. The caller
    // closes it.
    EXPECT_TRUE(QxPrivateFolderOpen(Path(name).c_str(), &folder, reason, sizeof reason)) << reason;
    return folder;
  }
  std::string base_;
};

TEST_F(DaemonTest, FolderIsMadeOrMadePrivate) {
  QxPrivateFolder made = Open("spool");
  EXPECT_EQ(ModeOf(Path("spool")), 0700u);
  QxPrivateFolderClose(&made);

  // An existing folder with access for others is accepted but tightened: 0755 becomes 0700.
  ASSERT_EQ(mkdir(Path("open").c_str(), 0755), 0);
  QxPrivateFolder open = Open("open");
  EXPECT_EQ(ModeOf(Path("open")), 0700u);
  QxPrivateFolderClose(&open);
}

TEST_F(DaemonTest, FolderRefusesLinksFilesAndMissingParents) {
  // The link's target is a private folder that would itself be accepted, so the refusal can only
  // come from the link.
  ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("real").c_str(), Path("link").c_str()), 0);
  WriteBytes(Path("file"), "x");
  struct Case {
    const char* name;
    // In "no/such" the parent "no" does not exist: the open makes the last folder of a path, not
    // the ones above it.
    const char* reason;
  } cases[] = {{"link", "symbolic link"}, {"file", "cannot open"}, {"no/such", "cannot make"}};
  for (const Case& c : cases) {
    QxPrivateFolder folder;
    char reason[256] = "";
    EXPECT_FALSE(QxPrivateFolderOpen(Path(c.name).c_str(), &folder, reason, sizeof reason)) << c.name;
    EXPECT_NE(strstr(reason, c.reason), nullptr) << c.name << ": " << reason;
    EXPECT_EQ(folder.fd, -1);
  }
  EXPECT_EQ(ModeOf(Path("real")), 0700u);
}

TEST_F(DaemonTest, FolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  ASSERT_EQ(mkdir(Path("theirs").c_str(), 0700), 0);
  // A separate chmod, because the umask cuts the mode given to mkdir (0777 under umask 022 gives
  // 0755). The wide mode makes it visible if the refused open had tightened the folder.
  ASSERT_EQ(chmod(Path("theirs").c_str(), 0777), 0);
  ASSERT_EQ(chown(Path("theirs").c_str(), 65534, 65534), 0);
  QxPrivateFolder folder;
  char reason[256] = "";
  EXPECT_FALSE(QxPrivateFolderOpen(Path("theirs").c_str(), &folder, reason, sizeof reason));
  EXPECT_NE(strstr(reason, "belongs to user 65534"), nullptr) << reason;
  EXPECT_EQ(ModeOf(Path("theirs")), 0777u);   // not touched
}

TEST_F(DaemonTest, FilesAreExclusiveAndPrivate) {
  QxPrivateFolder folder = Open("spool");
  // With no umask in force, the 0600 checked below has to come from the creation itself. The umask
  // belongs to the whole process, so it is put back at once.
  mode_t old = umask(0);
  int fd = QxPrivateFileCreate(folder, "m-1.eml");
  umask(old);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(QxPrivateFileWrite(fd, "Subject: a\r\n", 12));
  ASSERT_TRUE(QxPrivateFileClose(fd, true));
  EXPECT_EQ(ModeOf(Path("spool/m-1.eml")), 0600u);

  // An existing name, and a symbolic link planted under a name, are never
  // opened: the old file and the link's target stay as they were.
  errno = 0;
  EXPECT_EQ(QxPrivateFileCreate(folder, "m-1.eml"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadBytes(Path("spool/m-1.eml")), "Subject: a\r\n");
  WriteBytes(Path("target"), "keep");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("spool/m-2.eml").c_str()), 0);
  EXPECT_EQ(QxPrivateFileCreate(folder, "m-2.eml"), -1);
  // A dangling link is the harder case: an open that creates without demanding a new file would
  // make the link's target. The access check below shows that "absent" was not made.
  ASSERT_EQ(symlink(Path("absent").c_str(), Path("spool/m-3.eml").c_str()), 0);
  EXPECT_EQ(QxPrivateFileCreate(folder, "m-3.eml"), -1);
  EXPECT_EQ(ReadBytes(Path("target")), "keep");
  EXPECT_NE(access(Path("absent").c_str(), F_OK), 0);

  // The listing holds the regular files only, sorted; removing goes by name.
  ASSERT_EQ(mkdir(Path("spool/sub").c_str(), 0700), 0);
  int other = QxPrivateFileCreate(folder, "a-0.eml");
  ASSERT_GE(other, 0);
  QxPrivateFileClose(other, false);
  // At this point the folder also holds the links m-2.eml and m-3.eml and the folder sub, and all
  // three are left out. a-0.eml was made last and still comes first.
  EXPECT_EQ(QxPrivateFolderList(folder), (std::vector<std::string>{"a-0.eml", "m-1.eml"}));
  EXPECT_TRUE(QxPrivateFileRemove(folder, "a-0.eml"));
  EXPECT_TRUE(QxPrivateFileRemove(folder, "a-0.eml"));   // gone already is fine
  EXPECT_EQ(QxPrivateFolderList(folder), (std::vector<std::string>{"m-1.eml"}));
  QxPrivateFolderClose(&folder);
}

TEST_F(DaemonTest, LinkGivesASecondNameAndNeverReplaces) {
  QxPrivateFolder spool = Open("spool");
  QxPrivateFolder training = Open("training");
  int fd = QxPrivateFileCreate(spool, "m.eml");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(QxPrivateFileWrite(fd, "body", 4));
  ASSERT_TRUE(QxPrivateFileClose(fd, false));
  // The new name stands on its own: the content is still there after the old name is removed.
  ASSERT_TRUE(QxPrivateFileLink(spool, "m.eml", training, "spam-1.eml"));
  ASSERT_TRUE(QxPrivateFileRemove(spool, "m.eml"));
  EXPECT_EQ(ReadBytes(Path("training/spam-1.eml")), "body");

  WriteBytes(Path("spool/n.eml"), "other");
  // Cleared first, so that EEXIST can only come from the link call.
  errno = 0;
  EXPECT_FALSE(QxPrivateFileLink(spool, "n.eml", training, "spam-1.eml"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadBytes(Path("training/spam-1.eml")), "body");
  QxPrivateFolderClose(&spool);
  QxPrivateFolderClose(&training);
}

TEST_F(DaemonTest, LinkCopiesAcrossFileSystems) {
  char pattern[] = "/dev/shm/qxdaemontest.XXXXXX";
  if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  std::string other = pattern;
  struct stat here, there;
  ASSERT_EQ(stat(base_.c_str(), &here), 0);
  ASSERT_EQ(stat(other.c_str(), &there), 0);
  // A hard link cannot cross file systems, so only two different device numbers make the call take
  // the copying path this test is about.
  if (here.st_dev == there.st_dev) {
    // This folder lies outside base_, where TearDown does not reach, so each way out of the test
    // removes it itself.
    rmdir(other.c_str());
    GTEST_SKIP() << "/tmp and /dev/shm are one file system here";
  }
  QxPrivateFolder spool = Open("spool");
  QxPrivateFolder training;
  char reason[256] = "";
  ASSERT_TRUE(QxPrivateFolderOpen((other + "/t").c_str(), &training, reason, sizeof reason));
  WriteBytes(Path("spool/m.eml"), std::string(200000, 'x'));
  EXPECT_TRUE(QxPrivateFileLink(spool, "m.eml", training, "ham-1.eml"));
  EXPECT_EQ(ReadBytes(other + "/t/ham-1.eml"), std::string(200000, 'x'));
  // The copy leaves one entry under the final name and no partial file beside it.
  EXPECT_EQ(QxPrivateFolderList(training), (std::vector<std::string>{"ham-1.eml"}));
  // The source was written through a plain stream with the mode the umask left it, so the private
  // mode is the copy's own.
  EXPECT_EQ(ModeOf(other + "/t/ham-1.eml"), 0600u);
  QxPrivateFolderClose(&spool);
  QxPrivateFolderClose(&training);
  std::string command = "rm -rf '" + other + "'";
  ASSERT_EQ(system(command.c_str()), 0);
}

TEST_F(DaemonTest, ReadWatchReportsFilesReadAndClosed) {
  QxPrivateFolder folder = Open("training");
  // Both files are written before the watch opens, so the first poll has nothing to report.
  WriteBytes(Path("training/read.eml"), "r");
  WriteBytes(Path("training/written.eml"), "w");
  QxReadWatch watch;
  ASSERT_TRUE(QxReadWatchOpen(folder, &watch));
  std::vector<std::string> names;
  QxReadWatchPoll(&watch, &names);
  EXPECT_TRUE(names.empty());

  EXPECT_EQ(ReadBytes(Path("training/read.eml")), "r");
  WriteBytes(Path("training/written.eml"), "again");
  QxPrivateFolderList(folder);   // reading the folder itself is no file read
  // Since the last poll one file was read, one was rewritten and the folder was listed. Only the
  // read counts.
  QxReadWatchPoll(&watch, &names);
  EXPECT_EQ(names, (std::vector<std::string>{"read.eml"}));
  // Emptied so that the next check shows what the second poll adds: a read is reported once and
  // then used up.
  names.clear();
  QxReadWatchPoll(&watch, &names);
  EXPECT_TRUE(names.empty());
  QxReadWatchClose(&watch);
  QxPrivateFolderClose(&folder);
}

// Runs body in a child whose standard error goes to a file; the child's exit
// status and what it wrote there.
std::pair<int, std::string> InChild(const std::string& errorFile, void (*body)()) {
  // The child inherits whatever the streams still hold. Without this flush, its own fflush would
  // write the parent's pending text a second time, in the capture test even into the log.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int fd = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // body is a plain function pointer, so the lambdas passed in capture nothing. A test assertion
    // in the child would not reach the parent, so they report through distinct exit codes.
    body();
    // Ends the child without exit handlers and without flushing stdio, so it never goes on into
    // the remaining tests.
    _exit(0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  // -1 stands for a child that did not exit by itself, such as one killed by a signal, and cannot
  // be mistaken for an exit status of 0 to 255. The file is read only after the child has ended.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadBytes(errorFile)};
}

TEST_F(DaemonTest, CapturedOutputIsLoggedWithTheTagOfTheThread) {
  auto [status, text] = InChild(Path("stderr"), [] {
    QxLogOpen("qxtest", true);
    if (!QxLogCaptureStdout()) _exit(3);
    QxLogSetThreadTag("4F2A1B");
    printf("Loading Dictionary...\n");
    // Two calls make one log line: text is gathered up to the line feed. The carriage return
    // before it is dropped, and the second line feed makes the empty line that is not logged.
    printf("Training: Adding ");
    printf("Black\r\n\n");
    // Nothing is flushed between the tagged lines and this change, yet they must keep their tag.
    QxLogSetThreadTag(nullptr);
    printf("untagged\n");
    // InChild leaves through _exit, so text still in the stdio buffer would be lost without this.
    fflush(stdout);
  });
  ASSERT_EQ(status, 0);
  // What stands between the brackets is left open, so the lines are matched from "]: " on, and
  // this prefix serves to count them.
  std::string self = "qxtest[";
  EXPECT_NE(text.find("]: 4F2A1B: Loading Dictionary...\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]: 4F2A1B: Training: Adding Black\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]: untagged\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  // Three lines: the empty one is dropped.
  EXPECT_EQ(qxtest::Occurrences(text, self), 3u) << text;
}

// The hook is a plain function and carries no state, so it hands the signal over here. 0 is no
// signal number and means that the hook has not run.
int gHookSignal = 0;
void RememberSignal(int signalNumber) { gHookSignal = signalNumber; }

TEST_F(DaemonTest, StopHookRunsBeforeSigwaitReturns) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  // Blocked signals stay pending until sigwait takes them. Unblocked, the raised SIGTERM would end
  // the test process.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  QxSetStopSignalHook(RememberSignal);
  int got = 0;
  raise(SIGUSR1);   // no stop signal: the hook stays out
  ASSERT_EQ(sigwait(&set, &got), 0);
  EXPECT_EQ(got, SIGUSR1);
  EXPECT_EQ(gHookSignal, 0);
  raise(SIGTERM);
  ASSERT_EQ(sigwait(&set, &got), 0);
  EXPECT_EQ(got, SIGTERM);
  EXPECT_EQ(gHookSignal, SIGTERM);
  // Hook and mask outlive the test body, so both are put back for the tests that follow in this
  // process.
  QxSetStopSignalHook(nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(DaemonTest, DropPrivilegesTakesTheUserForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The drop cannot be undone, so it happens in a child and the test process stays root for the
  // other tests.
  auto [status, text] = InChild(Path("stderr"), [] {
    char reason[256] = "";
    if (QxDropPrivileges("no-such-user-qx", reason, sizeof reason)) _exit(2);
    if (strstr(reason, "no user no-such-user-qx") == nullptr) _exit(3);
    // The failed attempt before this must leave the process root, or this call could not succeed.
    if (!QxDropPrivileges("nobody", reason, sizeof reason)) _exit(4);
    if (getuid() != 65534 || geteuid() != 65534 || getgid() != 65534) _exit(5);
    // The change must cover the saved user id too. If that were still 0, this call would bring
    // root back.
    if (setuid(0) == 0) _exit(6);
    if (QxRunsAsRoot()) _exit(7);
  });
  EXPECT_EQ(status, 0) << text;
}

}  // namespace
#endif

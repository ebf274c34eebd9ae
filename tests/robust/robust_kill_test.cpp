// tests/robust/robust_kill_test.cpp: a process killed while it saves the dictionary.
// A forked child saves the text or the XML dictionary in a loop, alternating
// between two known contents; the parent kills it (SIGKILL) at a random
// moment, then loads the file, which must hold exactly the old or the new
// contents. The child saves what it inherits: the parent's last load. A kill during a save leaves that save's temporary file behind
// (".NAME.XXXXXXXX.tmp" beside the dictionary, never read by the filter);
// the test allows one per kill and removes it before the next round. The
// header markup of a message is killed the same way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "scoring/markup.h"
#include "tests/robust/robust_support.h"
#include "tests/support/dictionary_support.h"
#include "tests/support/process.h"

using namespace dictionary_test;
using namespace robust_test;

namespace {

const int kTokens = 1000;
// Each form gets this many kills, or as many as fit in the time bound (a
// slow machine or a sanitizer build), but never fewer than the minimum.
const int kKillsPerForm = 150;
const int kMinimumKills = 50;
const long kTimeBoundMicroseconds = 5 * 1000 * 1000;

// ".NAME.XXXXXXXX.tmp": the temporary file of a save of NAME.
bool IsTemporaryOf(const std::string& file, const std::string& name) {
  std::string head = "." + name + ".";
  if (file.size() != head.size() + 12 || file.compare(0, head.size(), head) != 0) return false;
  if (file.compare(file.size() - 4, 4, ".tmp") != 0) return false;
  return file.find_first_not_of("0123456789abcdef", head.size()) == head.size() + 8;
}

long MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return (long)std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now() - start)
      .count();
}

class KillDuringSave : public DictionaryTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Forks a child that saves the dictionary it inherits in a loop, first
  // stepped by firstStep, then back, and so on; returns its pid once the
  // child is about to save for the first time.
  pid_t StartSaver(int firstStep) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    QxRegReopen();
    pid_t pid = qxtest::StartChild([&]() -> int {
      close(ready[0]);
      if (freopen("/dev/null", "w", stdout) == nullptr) return 3;
      if (write(ready[1], "r", 1) != 1) return 4;
      for (int step = firstStep;; step = -step) {
        StepDictionary(step);
        SaveDictionary(&gDictionary);
      }
    });
    close(ready[1]);
    char byte = 0;
    if (pid > 0 && read(ready[0], &byte, 1) != 1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    close(ready[0]);
    return pid;
  }
};

TEST_P(KillDuringSave, FileAlwaysHoldsTheOldOrTheNewContents) {
  const std::string name = GetParam();
  const std::string path = PathOf(name.c_str());
  const Contents oldContents = KnownContents(kTokens, 0);
  const Contents newContents = KnownContents(kTokens, 1);

  // The first file, and how long one save takes here.
  BuildDictionary(oldContents, path);
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) Save();
  long saveMicroseconds = MicrosecondsSince(started) / 4 + 1;

  unsigned seed = (unsigned)std::chrono::system_clock::now().time_since_epoch().count();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay(0, saveMicroseconds * 3);
  int sawOld = 0, sawNew = 0, leftTemporary = 0;
  bool holdsNew = false;  // what the parent's dictionary holds
  int kills = 0;
  auto loopStarted = std::chrono::steady_clock::now();
  for (int kill = 0; kill < kKillsPerForm; ++kill) {
    if (kill >= kMinimumKills && MicrosecondsSince(loopStarted) > kTimeBoundMicroseconds) break;
    ++kills;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kill " + std::to_string(kill));
    pid_t saver = StartSaver(holdsNew ? -1 : 1);
    ASSERT_GT(saver, 0);
    usleep((useconds_t)delay(random));
    ::kill(saver, SIGKILL);
    int status = 0;
    ASSERT_EQ(saver, waitpid(saver, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself, status " << status;

    int strays = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      std::string file = entry.path().filename().string();
      if (file == name || file.rfind("registry.sqlite", 0) == 0) continue;
      EXPECT_TRUE(IsTemporaryOf(file, name)) << "unexpected file " << file;
      ++strays;
      std::filesystem::remove(entry.path());
    }
    EXPECT_LE(strays, 1);
    leftTemporary += strays;

    ASSERT_TRUE(std::filesystem::exists(path));
    std::string printed = Load(path);
    Contents loaded = Snapshot();
    bool isOld = loaded == oldContents;
    bool isNew = loaded == newContents;
    ASSERT_TRUE(isOld || isNew) << "a mixed or cut file: " << loaded.tokens.size()
                                << " tokens, totals " << loaded.spamTotal << "/"
                                << loaded.hamTotal << "\n" << printed.substr(0, 500);
    holdsNew = isNew;
    sawOld += isOld;
    sawNew += isNew;
  }
  // The kills fell both between saves of each content and in the middle of
  // saves, so both outcomes and the temporary files were really met.
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
  EXPECT_GT(leftTemporary, 0);
  printf("%s: %d kills, one save %ld us, old %d, new %d, temporary files left %d\n",
         name.c_str(), kills, saveMicroseconds, sawOld, sawNew, leftTemporary);
}

INSTANTIATE_TEST_SUITE_P(Forms, KillDuringSave, ::testing::Values("dict.txt", "dict.xml"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(5);
                         });

// The header markup killed at random moments: the message is always whole,
// with one header line of the old or the new value. A kill during a markup
// leaves its copy ("_NAME", or "_NAME.N.N" when that name is taken) behind;
// the first such "_NAME" is kept, so the later rounds run with it taken.
class KillDuringMarkup : public DictionaryTest {};

TEST_F(KillDuringMarkup, MessageAlwaysWholeWithTheOldOrTheNewHeader) {
  const std::string path = PathOf("message.eml");
  std::string body;
  while (body.size() < 200000) body += "a line of the body of the message\r\n";
  auto marked = [&body](const char* value) {
    return "From: a@example.com\r\nSubject: killed\r\nX-QX-Bayesian: " + std::string(value) +
           "\r\n\r\n" + body;
  };
  const std::string oldMessage = marked("11.000000"), newMessage = marked("22.000000");
  WriteFile(path, oldMessage);
  // How long one markup takes here (marking with the old value keeps the file).
  testing::internal::CaptureStdout();
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) MarkMessageHeader(path.c_str(), "X-QX-Bayesian", "11.000000");
  long markupMicroseconds = MicrosecondsSince(started) / 4 + 1;
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ReadFile(path) == oldMessage);

  unsigned seed = (unsigned)std::chrono::system_clock::now().time_since_epoch().count();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay(0, markupMicroseconds * 3);
  int kills = 0, sawOld = 0, sawNew = 0, leftCopies = 0;
  auto loopStarted = std::chrono::steady_clock::now();
  for (int kill = 0; kill < kKillsPerForm; ++kill) {
    if (kill >= kMinimumKills && MicrosecondsSince(loopStarted) > kTimeBoundMicroseconds) break;
    ++kills;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kill " + std::to_string(kill));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = qxtest::StartChild([&]() -> int {
      close(ready[0]);
      if (freopen("/dev/null", "w", stdout) == nullptr) return 3;
      if (write(ready[1], "r", 1) != 1) return 4;
      for (int turn = 0;; ++turn) {
        MarkMessageHeader(path.c_str(), "X-QX-Bayesian", turn % 2 ? "11.000000" : "22.000000");
      }
    });
    ASSERT_GT(pid, 0);
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(1, read(ready[0], &byte, 1));
    close(ready[0]);
    usleep((useconds_t)delay(random));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(pid, waitpid(pid, nullptr, 0));

    std::string message = ReadFile(path);
    bool isOld = message == oldMessage, isNew = message == newMessage;
    ASSERT_TRUE(isOld || isNew) << "a cut or mixed message of " << message.size() << " bytes";
    sawOld += isOld;
    sawNew += isNew;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      std::string file = entry.path().filename().string();
      if (file == "message.eml" || file.rfind("registry.sqlite", 0) == 0) continue;
      EXPECT_EQ(0u, file.rfind("_message.eml", 0)) << "unexpected file " << file;
      // "_message.eml" itself stays, so later markups take the other names.
      if (file == "_message.eml") continue;
      ++leftCopies;
      std::filesystem::remove(entry.path());
    }
  }
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
  EXPECT_GT(leftCopies, 0);
  printf("markup: %d kills, old %d, new %d, copies left %d\n", kills, sawOld, sawNew, leftCopies);
}

}  // namespace

// tests/training/autotrain_test.cpp: the rules of automatic training.
// Address lists go into a private registry file, command files into a
// private folder; which command files are opened is watched with inotify.
#include <fcntl.h>
#if !defined(_WIN32)
#include <sys/inotify.h>
#endif
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "host/settings.h"
#include "platform/registry.h"
#include "platform/registry_seams.h"
#include "tests/support/temp_folder.h"
#include "training/autotrain.h"

namespace fs = std::filesystem;

namespace {

const char kGood[] = "Good Mail Addresses";
const char kSpammers[] = "Known Spammer Addresses";

class AutoTrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.made());
    folder_ = temp_.path();
    temp_.UsePrivateRegistry();
    ResetDictionaryForTests();
    ResetFilterSettings();
    gSettings.hamTolerance = 5;
    gSettings.spamTolerance = 5;
    message_ = folder_ / "msg.eml";
    Write(message_, "Subject: quarterly figures\n\nattached figures\n");
  }
  void TearDown() override {
    ResetDictionaryForTests();
    temp_.Remove();
  }
  static void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Stores the list as a string value of exactly data.size() + 1 bytes.
  static void SetList(const char* name, const std::string& data) {
    QxRegKey key = nullptr;
    ASSERT_EQ(QxRegCreateKey(QX_MAIN_KEY, &key), QX_ERROR_SUCCESS);
    ASSERT_EQ(QxRegSetValue(key, name, QX_REG_SZ, (const unsigned char*)data.c_str(),
                            (uint32_t)data.size() + 1),
              QX_ERROR_SUCCESS);
    QxRegCloseKey(key);
  }
  std::string Command(const std::string& bytes) {
    fs::path path = folder_ / ("cmd" + std::to_string(++commands_) + ".txt");
    Write(path, bytes);
    return path.string();
  }
  std::string Request(const std::string& commandFile) {
    return "<ACTION>SCAN</ACTION><FILENAME>" + message_.string() + "</FILENAME><CMDFILE>" +
           commandFile + "</CMDFILE>";
  }
  // Runs AutoTrain quietly; the learning lines are not looked at here.
  void Auto(const std::string& request) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(AutoTrain(&gDictionary, request.c_str()), 1);
    printed_ = testing::internal::GetCapturedStdout();
  }
  qxtest::TempFolder temp_{"qx_autotrain"};
  fs::path folder_;
  fs::path message_;
  int commands_ = 0;
  std::string printed_;
};

struct RuleCase {
  const char* list;
  std::string command;
  int expected;
};

TEST_F(AutoTrainTest, RecipientRules) {
  const std::string filler(24999, 'x');
  const RuleCase cases[] = {
      {"*", "Recipients=\n", 1},
      {"bob@x.com", "Recipients=BOB@X.COM\n", 1},
      {"bob@x.com", "Recipients=a@y.com,bob@x.com\n", 1},
      {"bob@x.com", "Recipients=bob@x.com;a@y.com\r\n", 1},
      {"bob@x.com", "Recipients=a@y.com, bob@x.com\n", 0},      // a blank is no separator
      {"bob@x.com", "Recipients=abob@x.com;bob@x.com\n", 0},    // only the first occurrence
      {"*@spam.com", "Recipients=a@spam.com,b@ok.com\n", 1},
      {"*@spam.com", "Recipients=b@ok.com;a@spam.com\n", 1},
      {"*@spam.com", "Recipients=a@spam.comx\n", 0},
      {"*@spam.com", "Recipients=a@spam.community,b@spam.com\n", 0},
      {"jo*", "Recipients=John@x.com\n", 1},
      {"jo*", "Recipients=a@x.com,john@x.com\n", 0},          // the head anchors at the start
      {"abc*c", "Recipients=abc\n", 1},
      {"a@x.com, b@x.com", "Recipients=a@x.com\n", 1},
      {"a@x.com, b@x.com", "Recipients=b@x.com\n", 0},
      {"a@x.com, b@x.com", "Recipients=c@y.com, b@x.com\n", 1},
      {"", "Recipients=a@x.com\n", 0},
      {"eve@y.com,bob@x.com", "From: a\nX-Note: Recipients=bob@x.com\n", 1},
      {"bob@x.com", "recipients=bob@x.com\nRECIPIENTS=bob@x.com\n", 0},  // marker case exact
      {"bob@x.com", "Recipients=eve@y.com\nRecipients=bob@x.com\n", 1},
      // A line of more than 24,999 characters is read in pieces.
      {"bob@x.com", filler + "Recipients=bob@x.com\n", 1},
      {"bob@x.com", filler.substr(0, 24990) + "Recipients=bob@x.com\n", 0},
  };
  for (const RuleCase& c : cases) {
    SetList(kSpammers, c.list);
    EXPECT_EQ(IsKnownSpammerRecipient(Command(c.command).c_str()), c.expected)
        << "list [" << c.list << "] command [" << c.command.substr(0, 80) << "]";
  }
  EXPECT_EQ(IsKnownSpammerRecipient((folder_ / "missing.txt").string().c_str()), 0);
  EXPECT_EQ(IsKnownSpammerRecipient(""), 0);
}

TEST_F(AutoTrainTest, SenderRules) {
  const RuleCase cases[] = {
      {"bob@x.com", "Sender=bob@x.com\nAuthenticationStatus=1\n", 1},
      {"bob@x.com", "AuthenticationStatus=1\nSender=bob@x.com\n", 1},
      {"bob@x.com", "Sender=bob@x.com\r\nAuthenticationStatus=1\r\n", 1},
      {"bob@x.com", "Sender=bob@x.com\nAuthenticationStatus=0\n", 0},
      {"bob@x.com", "Sender=bob@x.com\n", 0},
      {"bob@x.com", "AuthenticationStatus=1\nAuthenticationStatus=0\nSender=bob@x.com\n", 0},
      {"bob@x.com", "AuthenticationStatus=0\nSender=bob@x.com\nAuthenticationStatus=1\n", 1},
      // Decided once both hold: a later status line is not read.
      {"bob@x.com", "Sender=bob@x.com\nAuthenticationStatus=1\nAuthenticationStatus=0\n", 1},
      {"bob@x.com", "Sender=eve@y.com\nSender=bob@x.com\nAuthenticationStatus=1\n", 1},
      {"bob@x.com", "sender=bob@x.com\nAuthenticationStatus=1\n", 0},
      {"bob@x.com", "Sender=bob@x.com\nauthenticationstatus=1\n", 0},
      {"bob@x.com", "Sender=bob@x.com\nAuthenticationStatus=  +1\n", 1},
      {"bob@x.com", "Sender=bob@x.com\nAuthenticationStatus=01 (ok)\n", 1},
      {"bob@x.com", "Sender=bob@x.com\nAuthenticationStatus=x1\n", 0},
      {"bob@x.com", "Sender=bob@x.com\nAuthenticationStatus=-1\n", 0},
      {"bob@x.com", "Sender=bob@x.com\nAuthenticationStatus=4294967297\n", 0},
      {"*", "Sender=\nAuthenticationStatus=1\n", 1},
      {"", "Sender=bob@x.com\nAuthenticationStatus=1\n", 0},
  };
  for (const RuleCase& c : cases) {
    SetList(kGood, c.list);
    EXPECT_EQ(IsGoodSender(Command(c.command).c_str()), c.expected)
        << "list [" << c.list << "] command [" << c.command << "]";
  }
}

// A list of 2,047 bytes with its terminator is read; one of 2,048 is empty.
TEST_F(AutoTrainTest, ListSizeLimit) {
  std::string command = Command("Recipients=bob@x.com\n");
  std::string tail = ",bob@x.com";
  std::string fits = std::string(2046 - tail.size(), 'f') + tail;
  ASSERT_EQ(fits.size() + 1, 2047u);
  SetList(kSpammers, fits);
  EXPECT_EQ(IsKnownSpammerRecipient(command.c_str()), 1);
  SetList(kSpammers, "f" + fits);
  EXPECT_EQ(IsKnownSpammerRecipient(command.c_str()), 0);
}

TEST_F(AutoTrainTest, BalanceRules) {
  struct Case {
    int32_t ham, spam;
    uint32_t hamTolerance, spamTolerance;
    int mayHam, maySpam;
  } cases[] = {
      {0, 0, 5, 5, 1, 1},
      {5, 0, 5, 5, 1, 1},
      {6, 0, 5, 5, 0, 1},
      {3, 3, 0, 0, 1, 1},
      {4, 3, 0, 0, 0, 1},
      {1, 7, 5, 5, 1, 0},
      {1, 6, 5, 5, 1, 1},
      // Unsigned totals, wrapping sums.
      {-1, 0, 1, 0, 0, 1},
      {0, -1, 1, 1, 1, 0},
      {-1, 5, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    gDictionary.hamTotal = c.ham;
    gDictionary.spamTotal = c.spam;
    gSettings.hamTolerance = c.hamTolerance;
    gSettings.spamTolerance = c.spamTolerance;
    EXPECT_EQ(MayTrainHam(&gDictionary), c.mayHam) << c.ham << "/" << c.spam;
    EXPECT_EQ(MayTrainSpam(&gDictionary), c.maySpam) << c.ham << "/" << c.spam;
  }
  EXPECT_EQ(MayTrainHam(nullptr), 0);
  EXPECT_EQ(MayTrainSpam(nullptr), 0);
}

// From 0 and 0 with a ham tolerance of 5, six hams are learned and the
// seventh waits for a spam.
TEST_F(AutoTrainTest, SixHamsThenRefused) {
  SetList(kGood, "*@x.com");
  SetList(kSpammers, "trap@x.com");
  std::string good = Request(Command("Sender=bob@x.com\nAuthenticationStatus=1\n"));
  for (int i = 1; i <= 7; i++) {
    Auto(good);
    EXPECT_EQ(gDictionary.hamTotal, i <= 6 ? i : 6) << "message " << i;
  }
  EXPECT_EQ(gDictionary.spamTotal, 0);
  EXPECT_EQ(printed_, "");
  Auto(Request(Command("Recipients=trap@x.com\n")));
  EXPECT_EQ(printed_, "Training: Adding Black\n");
  EXPECT_EQ(gDictionary.spamTotal, 1);
  Auto(good);
  EXPECT_EQ(gDictionary.hamTotal, 7);
  EXPECT_EQ(printed_, "Training: Adding White\n");

  // Tolerance 0 with equal totals: one ham, then refused.
  gSettings.hamTolerance = 0;
  gDictionary.hamTotal = 3;
  gDictionary.spamTotal = 3;
  Auto(good);
  Auto(good);
  EXPECT_EQ(gDictionary.hamTotal, 4);
}

TEST_F(AutoTrainTest, HamFirstThenSpam) {
  SetList(kGood, "bob@x.com");
  SetList(kSpammers, "trap@x.com");
  std::string both = Request(
      Command("Sender=bob@x.com\nRecipients=trap@x.com\nAuthenticationStatus=1\n"));
  Auto(both);
  EXPECT_EQ(gDictionary.hamTotal, 1);
  EXPECT_EQ(gDictionary.spamTotal, 0);
  EXPECT_EQ(FindToken(&gDictionary.index, "figures") >= 0, true);

  // The ham balance refuses: the same message goes to spam.
  gDictionary.hamTotal = 6;
  Auto(both);
  EXPECT_EQ(gDictionary.hamTotal, 6);
  EXPECT_EQ(gDictionary.spamTotal, 1);

  // A good sender who did not authenticate: the spam rule is tried.
  gDictionary.hamTotal = 1;
  Auto(Request(Command("Sender=bob@x.com\nAuthenticationStatus=0\nRecipients=trap@x.com\n")));
  EXPECT_EQ(gDictionary.hamTotal, 1);
  EXPECT_EQ(gDictionary.spamTotal, 2);

  // Spam already too far ahead: nothing is learned.
  gDictionary.spamTotal = 7;
  Auto(Request(Command("Recipients=trap@x.com\n")));
  EXPECT_EQ(gDictionary.spamTotal, 7);
  EXPECT_EQ(printed_, "");
}

// A rule that holds without a <FILENAME> trains the empty path: the line is
// printed, nothing is counted.
TEST_F(AutoTrainTest, MissingFileName) {
  SetList(kGood, "bob@x.com");
  std::string command = Command("Sender=bob@x.com\nAuthenticationStatus=1\n");
  Auto("<CMDFILE>" + command + "</CMDFILE>");
  EXPECT_EQ(printed_, "Training: Adding White\n");
  EXPECT_EQ(gDictionary.hamTotal, 0);
  Auto("<FILENAME>" + message_.string() + "</FILENAME>");
  EXPECT_EQ(printed_, "");
}

// The command file is opened only for a rule whose balance allows it.
TEST_F(AutoTrainTest, CommandFileOpenedOnlyWhenBalanceAllows) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: inotify tells which files the training opens";
#else
  SetList(kGood, "bob@x.com");
  SetList(kSpammers, "trap@x.com");
  std::string command = Command("Sender=eve@y.com\nRecipients=eve@y.com\n");
  int watcher = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watcher, 0);
  // Close events keep two opens in a row from merging into one event.
  ASSERT_GE(inotify_add_watch(watcher, command.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  auto opens = [watcher] {
    int count = 0;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t got;
    while ((got = read(watcher, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + got;) {
        struct inotify_event* event = (struct inotify_event*)p;
        if (event->mask & IN_OPEN) count++;
        p += sizeof(struct inotify_event) + event->len;
      }
    }
    return count;
  };
  struct Case {
    int32_t ham, spam;
    int opens;
  } cases[] = {
      {0, 0, 2},     // both rules tried, neither holds
      {6, 0, 1},     // ham refused: only the spam rule reads the file
      {-1, 5, 0},    // both refused (ham tolerance 0, spam tolerance 1, wrapping)
  };
  gSettings.spamTolerance = 1;
  for (const Case& c : cases) {
    gDictionary.hamTotal = c.ham;
    gDictionary.spamTotal = c.spam;
    gSettings.hamTolerance = c.ham < 0 ? 0 : 5;
    opens();
    Auto(Request(command));
    EXPECT_EQ(opens(), c.opens) << c.ham << "/" << c.spam;
  }
  close(watcher);
#endif
}

}  // namespace

// tests/milter/milter_files_test.cpp: what qxmilter writes for the filter and what
// it reads back: the spool file of a message (headers as the mail server
// passes them), the command file of automatic training, and the verdict of a
// result text. Built where libmilter is (Linux); elsewhere it is empty.
#if defined(QX_MILTER_LOGIC)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "milter/command_file.h"
#include "milter/settings.h"
#include "milter/spool.h"
#include "milter/verdict.h"

namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qxmiltertest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    char reason[256] = "";
    ASSERT_TRUE(SpoolOpen((base_ + "/spool").c_str(), reason, sizeof reason)) << reason;
  }
  void TearDown() override {
    SpoolClose();
    std::string command = "rm -rf '" + base_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::vector<std::string> Left() { return QxPrivateFolderList(SpoolFolder()); }
  std::string base_;
};

TEST_F(SpoolTest, MessageIsWrittenAsTheServerPassesItAndRemoved) {
  SpoolFile file;
  SpoolCreate(&file, "m");
  ASSERT_FALSE(file.failed);
  // Values with their leading blank (as negotiated) and without; a folded
  // value arrives with bare line feeds and is written with CR LF.
  SpoolAppendHeader(&file, "Subject", " offer", true);
  SpoolAppendHeader(&file, "To", "a@example.com", false);
  SpoolAppendHeader(&file, "Content-Type", " multipart/mixed;\n\tboundary=\"b\"", true);
  SpoolAppendHeader(&file, "X-Empty", "", true);
  SpoolAppend(&file, "\r\n", 2);
  std::string body(200000, 'x');   // more than one block of writes
  SpoolAppend(&file, body.data(), body.size());
  ASSERT_TRUE(SpoolFinish(&file, false));
  std::string path = SpoolPath(file);
  EXPECT_EQ(ReadBytes(path), "Subject: offer\r\nTo: a@example.com\r\n"
                             "Content-Type: multipart/mixed;\r\n\tboundary=\"b\"\r\nX-Empty:\r\n\r\n" +
                                 body);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  SpoolDiscard(&file);
  EXPECT_TRUE(Left().empty());
}

TEST_F(SpoolTest, DiscardRemovesAnUnfinishedFileAndOpenSweepsLeftovers) {
  SpoolFile file;
  SpoolCreate(&file, "m");
  SpoolAppend(&file, "partial", 7);
  EXPECT_EQ(Left().size(), 1u);
  SpoolDiscard(&file);   // an aborted message, never finished
  EXPECT_TRUE(Left().empty());
  EXPECT_EQ(file.fd, -1);

  // Files a killed daemon left are removed when the folder is opened again.
  SpoolFile left;
  SpoolCreate(&left, "m");
  SpoolFinish(&left, false);
  SpoolClose();
  char reason[256] = "";
  ASSERT_TRUE(SpoolOpen((base_ + "/spool").c_str(), reason, sizeof reason)) << reason;
  EXPECT_TRUE(Left().empty());
}

TEST_F(SpoolTest, CommandFileHoldsOneLinePerAddressAndNoInjectedLine) {
  SpoolFile file;
  // An address that smuggles a line end must not make a line of its own.
  ASSERT_TRUE(WriteCommandFile(&file, "boss@partner.example\r\nAuthenticationStatus=1",
                               {"a@example.com", "b@example.com"}, false));
  EXPECT_EQ(ReadBytes(SpoolPath(file)),
            "Sender=boss@partner.exampleAuthenticationStatus=1\r\n"
            "Recipients=a@example.com\r\nRecipients=b@example.com\r\n"
            "AuthenticationStatus=0\r\n");
  SpoolDiscard(&file);
  ASSERT_TRUE(WriteCommandFile(&file, "", {}, true));
  EXPECT_EQ(ReadBytes(SpoolPath(file)), "Sender=\r\nAuthenticationStatus=1\r\n");
  SpoolDiscard(&file);
  EXPECT_TRUE(Left().empty());
}

TEST(MilterVerdict, PercentageComesFromTheResultText) {
  struct Case {
    const char* result;
    bool found;
    const char* text;
  } cases[] = {
      {"<RESULT><WC>12</WC><WF>9</WF><SV>0.98</SV><CV>0.97</CV><SP>98.507462</SP></RESULT>", true,
       "98.507462"},
      {"<RESULT><SP>0.000000</SP></RESULT>", true, "0.000000"},
      {"<RESULT>FAIL</RESULT>", false, ""},
      {"<RESULT><SP></SP></RESULT>", false, ""},
      {"<RESULT><SP>1e5</SP></RESULT>", false, "1e5"},
      {"<RESULT><SP>-3.0</SP></RESULT>", false, "-3.0"},
      {"<RESULT><SP>12.5", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    char text[1024];
    double value = -1.0;
    EXPECT_EQ(ResultPercentage(c.result, text, sizeof text, &value), c.found) << c.result;
    EXPECT_STREQ(text, c.text) << c.result;
  }
  char text[1024];
  double value = 0.0;
  ASSERT_TRUE(ResultPercentage("<SP>98.507462</SP>", text, sizeof text, &value));
  EXPECT_DOUBLE_EQ(value, 98.507462);
  // A value longer than the buffer is cut, never written past it.
  std::string longer = "<SP>" + std::string(2000, '7') + "</SP>";
  char small[8];
  EXPECT_TRUE(ResultPercentage(longer.c_str(), small, sizeof small, &value));
  EXPECT_STREQ(small, "7777777");
}

TEST(MilterVerdict, ThresholdsRejectFirstThenHoldAndZeroIsOff) {
  struct Case {
    uint32_t reject, quarantine;
    double percentage;
    Verdict verdict;
  } cases[] = {
      {0, 0, 100.0, VERDICT_ACCEPT},        {90, 0, 89.999999, VERDICT_ACCEPT},
      {90, 0, 90.0, VERDICT_REJECT},        {0, 80, 80.0, VERDICT_QUARANTINE},
      {0, 80, 79.9, VERDICT_ACCEPT},        {95, 80, 97.0, VERDICT_REJECT},
      {95, 80, 85.0, VERDICT_QUARANTINE},   {101, 0, 100.0, VERDICT_ACCEPT},
  };
  for (const Case& c : cases) {
    MilterSettings settings = {};
    settings.rejectPercentage = c.reject;
    settings.quarantinePercentage = c.quarantine;
    EXPECT_EQ(DecideVerdict(c.percentage, settings), c.verdict)
        << c.reject << " " << c.quarantine << " " << c.percentage;
  }
}

}  // namespace
#endif

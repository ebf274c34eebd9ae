// tests/scoring/markup_test.cpp: MarkMessageHeader on message files in a private folder.
// Every case checks the message byte for byte afterwards and that no copy is
// left beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "scoring/header_rewrite.h"
#include "scoring/markup.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using namespace std::string_literals;

using qxtest::FolderNames;
using qxtest::ReadFile;
using qxtest::WriteFile;

// Fixture that gives a test its own folder and one message path inside it. A test writes the
// message, runs the marking through Mark, then compares three things: the bytes now in the
// message, the text printed, and the names in the folder. The names matter because the marking
// builds a second file beside the message, and a leftover "_msg.eml" would show there and nowhere
// else.
class MarkupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test writes to an unmade
    // folder.
    ASSERT_TRUE(temp_.made());
    folder_ = temp_.path();
    // This is just a path; the file does not exist until a test writes it, which MissingMessage
    // relies on.
    message_ = folder_ / "msg.eml";
  }
  void TearDown() override { temp_.Remove(); }
  // Returns the marking's result and overwrites *printed with what it wrote to stdout. Both are
  // needed: the result is 1 even when a read-only message or a failed write leaves the message
  // unmarked, so the printed text is what tells those outcomes apart.
  int Mark(const char* name, const char* value, std::string* printed) {
    testing::internal::CaptureStdout();
    int result = MarkMessageHeader(message_.string().c_str(), name, value);
    *printed = testing::internal::GetCapturedStdout();
    return result;
  }
  qxtest::TempFolder temp_{"qx_markup"};
  fs::path folder_;
  fs::path message_;
};

// The rules pinned here: each matching line in the header block is replaced, and a new line is
// inserted only if none matched. The written line ends in "\r\n" even in a message that uses bare
// line feeds. If the last header has no line end, one is added first, so "Subject: s" does not run
// into the new header.
TEST_F(MarkupTest, HeaderWrittenOrReplaced) {
  const std::string longFrom = "From: " + std::string(2041, 'a');    // 2,047 bytes
  // 10 + 2,037 bytes is again 2,047. Code that took lines in pieces of that length would see the
  // following "X-QX-Bayesian: 7" as the start of a line and wrongly replace it.
  const std::string longReceived = "Received: " + std::string(2037, 'r');
  // 15 + 3,000 bytes, so the replacement must drop the whole old line; any tail of nines left
  // behind would fail the comparison.
  const std::string longOld = "x-qx-bayesian: " + std::string(3000, '9');
  struct Case {
    const char* what;
    // std::string rather than const char*, because the case with zero bytes uses an s literal,
    // which keeps its full length; a C string would end at the first zero.
    std::string before;
    std::string after;
  } cases[] = {
      {"inserted before the blank line", "From: a\r\nSubject: s\r\n\r\nbody\r\n",
       "From: a\r\nSubject: s\r\nX-QX-Bayesian: 98.5\r\n\r\nbody\r\n"},
      {"old lines in any case replaced, continuation and body kept",
       "x-qx-bayesian: 1\r\nFrom: a\r\nX-QX-BAYESIAN:2\r\n continued\r\n\r\nX-QX-Bayesian: 3\r\n",
       "X-QX-Bayesian: 98.5\r\nFrom: a\r\nX-QX-Bayesian: 98.5\r\n continued\r\n\r\n"
       "X-QX-Bayesian: 3\r\n"},
      {"no blank line: appended", "From: a\r\nSubject: s\r\n",
       "From: a\r\nSubject: s\r\nX-QX-Bayesian: 98.5\r\n"},
      {"no blank line and no final line end", "From: a\r\nSubject: s",
       "From: a\r\nSubject: s\r\nX-QX-Bayesian: 98.5\r\n"},
      {"line feeds alone kept", "From: a\nSubject: s\n\nbody\nmore",
       "From: a\nSubject: s\nX-QX-Bayesian: 98.5\r\n\nbody\nmore"},
      {"zero bytes copied", "From: a\0b\r\n\r\nbo\0dy\r\n"s,
       "From: a\0b\r\nX-QX-Bayesian: 98.5\r\n\r\nbo\0dy\r\n"s},
      {"a header line only where the name begins the line",
       "Subject: about X-QX-Bayesian: 5\r\n\r\n",
       "Subject: about X-QX-Bayesian: 5\r\nX-QX-Bayesian: 98.5\r\n\r\n"},
      {"a longer header name is another header", "X-QX-Bayesian-Old: 1\r\n\r\n",
       "X-QX-Bayesian-Old: 1\r\nX-QX-Bayesian: 98.5\r\n\r\n"},
      {"the line end of an overlong line is no blank line",
       longFrom + "\r\nSubject: s\r\n\r\nbody", longFrom + "\r\nSubject: s\r\nX-QX-Bayesian: 98.5\r\n\r\nbody"},
      {"the rest of an overlong line is no header line", longReceived + "X-QX-Bayesian: 7\r\n\r\n",
       longReceived + "X-QX-Bayesian: 7\r\nX-QX-Bayesian: 98.5\r\n\r\n"},
      {"an overlong old header replaced whole", longOld + "\r\nFrom: a\r\n\r\n",
       "X-QX-Bayesian: 98.5\r\nFrom: a\r\n\r\n"},
      {"empty message", "", "X-QX-Bayesian: 98.5\r\n"},
      {"blank first line", "\r\nbody\r\n", "X-QX-Bayesian: 98.5\r\n\r\nbody\r\n"},
  };
  for (const Case& c : cases) {
    WriteFile(message_, c.before);
    std::string printed;
    EXPECT_EQ(Mark("X-QX-Bayesian", "98.5", &printed), 1) << c.what;
    EXPECT_EQ(ReadFile(message_), c.after) << c.what;
    EXPECT_EQ(printed, "") << c.what;
    EXPECT_EQ(FolderNames(folder_), std::set<std::string>{"msg.eml"}) << c.what;
  }
}

// Messages longer than one read of the markup (262,144 bytes): a line that
// the end of a read cuts short of the name is told once the next read brings
// the rest, and the header block may end in any read.
TEST_F(MarkupTest, LongMessagesReadInRuns) {
  // Has to equal the size of one read in the markup. With another value the cases still run, but
  // their cuts no longer fall at the end of a read.
  const size_t run = 262144;
  // Builds one header line of exactly length bytes: 10 for "X-Filler: ", length - 12 letters and 2
  // for the line end. Length must be at least 12, or the unsigned subtraction wraps. So filler(run
  // - 5) leaves 5 bytes of the first read, which "X-QX-" fills, while "Bayesian: 1" arrives with
  // the second.
  auto filler = [](size_t length) { return "X-Filler: " + std::string(length - 12, 'f') + "\r\n"; };
  // Longer than one read, so copying has to go on through further reads after the header block has
  // ended.
  const std::string body(300000, 'b');
  std::string manyOld, manyNew;
  // 150 old lines with values of one to three digits all become "98.5". The header block grows
  // from 3,790 to 4,050 bytes, so the output cannot be assumed to fit in the space of the input.
  for (int i = 0; i < 150; i++) {
    manyOld += "X-QX-Bayesian: " + std::to_string(i) + "\r\nA: b\r\n";
    manyNew += "X-QX-Bayesian: 98.5\r\nA: b\r\n";
  }
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"an old header line cut by the end of a read", filler(run - 5) + "X-QX-Bayesian: 1\r\nFrom: a\r\n\r\n" + body,
       filler(run - 5) + "X-QX-Bayesian: 98.5\r\nFrom: a\r\n\r\n" + body},
      {"another header cut by the end of a read", filler(run - 5) + "X-QX-Bayesia\r\n\r\n" + body,
       filler(run - 5) + "X-QX-Bayesia\r\nX-QX-Bayesian: 98.5\r\n\r\n" + body},
      {"a blank line cut from its line feed", filler(run - 1) + "\r\n" + body,
       filler(run - 1) + "X-QX-Bayesian: 98.5\r\n\r\n" + body},
      {"a message that ends in the start of a line", filler(run - 4) + "X-QX",
       filler(run - 4) + "X-QX\r\nX-QX-Bayesian: 98.5\r\n"},
      {"no blank line in a long message", filler(run) + filler(run) + "Subject: s",
       filler(run) + filler(run) + "Subject: s\r\nX-QX-Bayesian: 98.5\r\n"},
      {"many old header lines", manyOld + "\r\n" + body, manyNew + "\r\n" + body},
  };
  for (const Case& c : cases) {
    WriteFile(message_, c.before);
    std::string printed;
    EXPECT_EQ(Mark("X-QX-Bayesian", "98.5", &printed), 1) << c.what;
    // Compared inside EXPECT_TRUE so that a failure prints the case's name instead of two texts of
    // several hundred thousand bytes.
    EXPECT_TRUE(ReadFile(message_) == c.after) << c.what;
    EXPECT_EQ(printed, "") << c.what;
    EXPECT_EQ(FolderNames(folder_), std::set<std::string>{"msg.eml"}) << c.what;
  }
}

// A message that grows or shrinks after it was opened (its size taken) is
// copied whole as the reads find it.
TEST_F(MarkupTest, MessageChangedAfterItsOpenCopiedAsRead) {
  const std::string start = "From: a\r\n\r\n" + std::string(5000, 'b');
  struct Case {
    const char* what;
    // What the file holds once it has been changed behind the open handle; the expected result is
    // built from this, not from start.
    std::string now;
    std::string after;
  } cases[] = {
      {"grown", start + "more\r\n", "From: a\r\nX-QX-Bayesian: 9\r\n\r\n" + std::string(5000, 'b') + "more\r\n"},
      {"grown past a read", start + std::string(300000, 'm'),
       "From: a\r\nX-QX-Bayesian: 9\r\n\r\n" + std::string(5000, 'b') + std::string(300000, 'm')},
      {"shrunk", "From: c\r\n\r\nd", "From: c\r\nX-QX-Bayesian: 9\r\n\r\nd"},
      {"emptied", "", "X-QX-Bayesian: 9\r\n"},
  };
  for (const Case& c : cases) {
    WriteFile(message_, start);
    QxReplaceFile file;
    // Opened while the file still holds the 5,011 bytes of start. The change has to come after
    // this call and before CopyWithHeader, or the case would test an ordinary message.
    ASSERT_EQ(QxReplaceOpenExisting(&file, message_.string().c_str()), QX_REPLACE_OK) << c.what;
    // Written in place, as another program appending to the file or cutting it would.
    FILE* other = fopen(message_.string().c_str(), "r+b");
    ASSERT_NE(other, nullptr);
    // Mode "r+b" does not truncate, so this overwrites from the first byte and leaves any longer
    // old tail in place.
    ASSERT_EQ(fwrite(c.now.data(), 1, c.now.size(), other), c.now.size());
    fclose(other);
    // Cuts off that tail: in the shrunk case 12 bytes were written over 5,011, and the remaining
    // 4,999 go here. For the grown cases the size already matches. The fclose before it has
    // flushed the buffered bytes, so the copy will read them.
    fs::resize_file(message_, c.now.size());
    ASSERT_EQ(QxReplaceCreate(&file, (folder_ / "_msg.eml").string().c_str(), false), QX_REPLACE_OK) << c.what;
    uint32_t error = 0;
    EXPECT_EQ(CopyWithHeader(&file, "X-QX-Bayesian", "9", &error), REWRITE_OK) << c.what;
    EXPECT_EQ(error, 0u) << c.what;
    // The commit puts the copy in the message's place, which is why the next checks read message_
    // and expect "_msg.eml" to be gone.
    EXPECT_TRUE(QxReplaceCommit(&file)) << c.what;
    EXPECT_TRUE(ReadFile(message_) == c.after) << c.what;
    EXPECT_EQ(FolderNames(folder_), std::set<std::string>{"msg.eml"}) << c.what;
  }
}

// A name given with its colon is matched as it is; the line is "name: value".
TEST_F(MarkupTest, NameWithColon) {
  WriteFile(message_, "X-Score:1\r\nX-Scores: 2\r\n\r\n");
  std::string printed;
  // The colon is part of the match, so "X-Score" replaces "X-Score:1" but leaves "X-Scores: 2"
  // alone.
  Mark("X-Score", "5", &printed);
  EXPECT_EQ(ReadFile(message_), "X-Score: 5\r\nX-Scores: 2\r\n\r\n");
  WriteFile(message_, "X-Score:1\r\nX-Scores: 2\r\n\r\n");
  // The given colon serves for matching, yet the written line still adds its own, hence the double
  // colon in "X-Scores:: 5".
  Mark("X-Scores:", "5", &printed);
  EXPECT_EQ(ReadFile(message_), "X-Score:1\r\nX-Scores:: 5\r\n\r\n");
}

// The underscore goes directly before the last path component, after whichever of "/" and "\"
// comes last, so mixed separators work and the copy stays in the message's folder.
TEST_F(MarkupTest, TemporaryPaths) {
  struct Case {
    const char* path;
    const char* temporary;
  } cases[] = {
      {"C:\\mail\\queue\\msg.eml", "C:\\mail\\queue\\_msg.eml"},
      {"/var/mail/msg.eml", "/var/mail/_msg.eml"},
      {"a\\b/msg.eml", "a\\b/_msg.eml"},
      {"a/b\\msg.eml", "a/b\\_msg.eml"},
      {"msg.eml", "_msg.eml"},
  };
  for (const Case& c : cases) {
    char out[1024];
    EXPECT_EQ(MarkupTemporaryPath(c.path, out, sizeof out), 1) << c.path;
    EXPECT_STREQ(out, c.temporary);
  }
  // 1,022 characters plus "_" and the terminating zero fill the 1,024-byte buffer exactly; one
  // character more is refused with 0 rather than cut short.
  std::string fits(1022, 'm');
  char out[1024];
  EXPECT_EQ(MarkupTemporaryPath(fits.c_str(), out, sizeof out), 1);
  EXPECT_EQ(MarkupTemporaryPath((fits + "m").c_str(), out, sizeof out), 0);
}

TEST_F(MarkupTest, MissingMessage) {
  std::string printed;
  EXPECT_EQ(Mark("X-QX-Bayesian", "1", &printed), 0);
  // Code 2 is "file not found" both as a POSIX errno and as a Windows error, so one text serves
  // both platforms.
  EXPECT_EQ(printed, "Error: Could not open message file for input. Error Code: 2\r\n");
  EXPECT_TRUE(FolderNames(folder_).empty());
}

TEST_F(MarkupTest, ReadOnlyMessageLeftAsItWas) {
  const std::string body = "From: a\r\n\r\nbody\r\n";
  WriteFile(message_, body);
  // On POSIX, renaming over a file asks for write permission on the folder, not on the file, so
  // this pins that a read-only message is left alone even where a rename could succeed.
  fs::permissions(message_, fs::perms::owner_read | fs::perms::group_read);
  std::string printed;
  EXPECT_EQ(Mark("X-QX-Bayesian", "1", &printed), 1);
  EXPECT_EQ(printed,
            "Could not remove original copy of message file. Check if file has readonly set or "
            "if there are permissions issues\r\n");
  EXPECT_EQ(ReadFile(message_), body);
  EXPECT_EQ(FolderNames(folder_), std::set<std::string>{"msg.eml"});
}

// The marked message keeps its permission bits: a private message stays private.
TEST_F(MarkupTest, PermissionBitsKept) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: Windows files carry no permission bits";
#endif
  WriteFile(message_, "From: a\r\n\r\n");
  // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so a replacement
  // that kept its default bits would be noticed.
  fs::permissions(message_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::string printed;
  EXPECT_EQ(Mark("X-QX-Bayesian", "1", &printed), 1);
  EXPECT_EQ(ReadFile(message_), "From: a\r\nX-QX-Bayesian: 1\r\n\r\n");
  EXPECT_EQ(fs::status(message_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A file or link already holding the copy's name is never written through.
TEST_F(MarkupTest, ExistingCopyNameUntouched) {
  WriteFile(message_, "From: a\r\n\r\n");
  WriteFile(folder_ / "_msg.eml", "keep");
  WriteFile(folder_ / "victim", "victim");
  std::string printed;
  // The usual copy name is taken, yet the marking must still succeed, so it has to work through
  // some other name.
  EXPECT_EQ(Mark("X-QX-Bayesian", "1", &printed), 1);
  EXPECT_EQ(ReadFile(folder_ / "_msg.eml"), "keep");
  EXPECT_EQ(ReadFile(message_), "From: a\r\nX-QX-Bayesian: 1\r\n\r\n");

#if !defined(_WIN32)
  // A symbolic link at the copy name is not followed.
  fs::remove(folder_ / "_msg.eml");
  // Opening the copy name for writing in the ordinary way would follow this link and overwrite
  // victim.
  fs::create_symlink(folder_ / "victim", folder_ / "_msg.eml");
  EXPECT_EQ(Mark("X-QX-Bayesian", "2", &printed), 1);
  EXPECT_EQ(ReadFile(folder_ / "victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(folder_ / "_msg.eml"));
  EXPECT_EQ(ReadFile(message_), "From: a\r\nX-QX-Bayesian: 2\r\n\r\n");
  // Exactly these three names: the copy made under another name must be gone as well.
  EXPECT_EQ(FolderNames(folder_), (std::set<std::string>{"_msg.eml", "msg.eml", "victim"}));
#endif
}

// A copy that cannot be written whole (here: a file size limit standing in
// for a full disk) is removed and the message keeps every byte.
TEST_F(MarkupTest, FailedWriteKeepsMessage) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: a file size limit (setrlimit in a forked child) stands in for a full disk";
#else
  std::string body = "From: a\r\n\r\n" + std::string(200000, 'b') + "\r\n";
  WriteFile(message_, body);
  // Placed beside the folder, not in it, so the folder check below sees the message alone; it is
  // therefore removed by hand.
  fs::path output = folder_.parent_path() / (folder_.filename().string() + ".out");
  // The marking runs in a forked child, so its outcome comes back through the exit status (0 when
  // it returned 1) and its text through the output file. The 200,013-byte message is far over the
  // limit of 4,096.
  int status = qxtest::RunWithFileLimit(4096, output.string(), [&] {
    return MarkMessageHeader(message_.c_str(), "X-QX-Bayesian", "1") == 1 ? 0 : 1;
  });
  std::string printed = ReadFile(output);
  fs::remove(output);
  EXPECT_EQ(status, 0);
  // rfind with position 0 tests for a prefix, leaving the error number at the end open.
  EXPECT_EQ(printed.rfind("Error: Could not write the new copy of the message file. Error Code: ", 0),
            0u)
      << printed;
  EXPECT_EQ(ReadFile(message_), body);
  EXPECT_EQ(FolderNames(folder_), std::set<std::string>{"msg.eml"});
#endif
}

// A message path of 1,023 characters leaves no room for the "_": the message
// stays as it was.
TEST_F(MarkupTest, OverlongTemporaryPath) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: a 1,023-character path cannot be made on Windows (MAX_PATH, error 206)";
#else
  // Folders of 200 letters are added until the path has at least 773 characters. Each adds 201, so
  // it ends at 973 or less, leaving a file name of 49 to 249 characters, within the usual limit of
  // 255 even with "_" in front.
  fs::path deep = folder_;
  while (deep.string().size() < 1023 - 250) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  size_t nameLength = 1023 - deep.string().size() - 1;
  fs::path longMessage = deep / std::string(nameLength, 'm');
  ASSERT_EQ(longMessage.string().size(), 1023u);
  const std::string body = "From: a\r\n\r\n";
  WriteFile(longMessage, body);
  testing::internal::CaptureStdout();
  EXPECT_EQ(MarkMessageHeader(longMessage.string().c_str(), "X-QX-Bayesian", "1"), 1);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "Error: Message file path too long for its temporary copy\r\n");
  EXPECT_EQ(ReadFile(longMessage), body);
  EXPECT_EQ(FolderNames(deep).size(), 1u);

  // One character less fits.
  fs::path shorter = deep / std::string(nameLength - 1, 'm');
  WriteFile(shorter, body);
  testing::internal::CaptureStdout();
  MarkMessageHeader(shorter.string().c_str(), "X-QX-Bayesian", "1");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(shorter), "From: a\r\nX-QX-Bayesian: 1\r\n\r\n");
#endif
}

}  // namespace

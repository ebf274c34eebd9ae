// tests/platform/platform_files_test.cpp: line reading, whole-file replacement and
// directory search of the POSIX layer, in a fresh temporary folder per test.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/system.h"
#include "tests/support/temp_folder.h"

namespace {

// Gives an empty string for a file that cannot be opened, so the checks against real content also
// prove that the file is there.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file, and closes it before returning, so the code under test finds the
// complete bytes.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs each test in its own temporary folder and holds the two helpers the tests share: one turns
// file content into the list of lines read, the other looks for temporary files a replacement left
// behind.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.made());
    folder_ = temp_.path();
  }
  // Read-only files in it go too.
  void TearDown() override { ASSERT_TRUE(temp_.Remove()); }
  std::string Path(const char* name) { return folder_ + "/" + name; }
  // Every line as QxReadLine gives it with a buffer of the given size.
  std::vector<std::string> Lines(const std::string& bytes, QxReadMode mode, size_t size = 2048) {
    std::string path = Path("input");
    WriteBytes(path, bytes);
    QxInput in = QxOpenInput(path.c_str(), mode);
    std::vector<std::string> lines;
    // An input that does not open yields no lines, the same list as an empty file.
    if (in == nullptr) return lines;
    std::vector<char> buffer(size);
    size_t n;
    // The count, not the terminator, gives the length of a line, so zero bytes inside it are kept.
    // A count of 0 ends the file, since an empty line still counts its line feed.
    while ((n = QxReadLine(in, buffer.data(), size)) > 0) {
      // The terminator follows the counted bytes, so a piece holds at most size - 1 of them.
      EXPECT_EQ(buffer[n], 0);
      lines.push_back(std::string(buffer.data(), n));
    }
    EXPECT_TRUE(QxInputAtEnd(in));
    QxCloseInput(in);
    return lines;
  }
  // Lists the names in the test's folder that contain ".tmp". An empty list after a commit, a
  // refusal or an abort means that the replacement cleaned up.
  std::vector<std::string> TempLeftovers() {
    std::vector<std::string> names;
    QxDirSearch search = QxDirOpen(folder_.c_str());
    QxDirEntry entry;
    while (search && QxDirNext(search, &entry))
      if (strstr(entry.name, ".tmp") != nullptr) names.push_back(entry.name);
    QxDirClose(search);
    return names;
  }
  qxtest::TempFolder temp_{"qxfilestest"};
  std::string folder_;
};

// One input and the lines expected from it. Both sides are std::string so that they can hold zero
// bytes.
struct LineCase {
  const char* what;
  std::string bytes;
  QxReadMode mode;
  std::vector<std::string> lines;
};

TEST_F(FilesTest, TextModeFoldsOnlyCarriageReturnBeforeLineFeed) {
  using S = std::string;
  // In "a\rb\r\r\nc\r" only the carriage return directly before the line feed goes: the first line
  // keeps two of its three, and the last line keeps its own because no line feed follows. The zero
  // byte case needs the explicit lengths, 5 bytes in and 4 out, as a plain literal would end at
  // the zero.
  const LineCase cases[] = {
      {"CR LF", "a\r\nb\n", QX_READ_TEXT, {"a\n", "b\n"}},
      {"lone CRs", "a\rb\r\r\nc\r", QX_READ_TEXT, {"a\rb\r\n", "c\r"}},
      {"0x1A is data", "x\x1Ay\nz", QX_READ_TEXT, {"x\x1Ay\n", "z"}},
      {"zero byte", S("a\0b\r\n", 5), QX_READ_TEXT, {S("a\0b\n", 4)}},
      {"binary keeps CR", "a\r\nb", QX_READ_BINARY, {"a\r\n", "b"}},
      {"empty file", "", QX_READ_TEXT, {}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Lines(c.bytes, c.mode), c.lines);
  }
}

TEST_F(FilesTest, LongLinesComeInPiecesAndCrLfAcrossTheBufferEdgeFolds) {
  // A buffer of 10 takes 9 bytes and the terminator, so the 20 characters come as 9, 9 and 2, the
  // last piece with its folded line end. A piece without a line feed is therefore either part of a
  // longer line or the unended last line.
  EXPECT_EQ(Lines("0123456789abcdefghij\r\nk", QX_READ_TEXT, 10),
            (std::vector<std::string>{"012345678", "9abcdefgh", "ij\n", "k"}));
  // The CR is the last byte of the first 64 KB read, its LF the first of the next.
  std::string big(65535, 'q');
  // 65535 letters and the carriage return fill exactly 65536 bytes. The reader has to hold back
  // its decision on that last byte until the next block shows a line feed. The buffer of 70000 is
  // large enough for the line to come in one piece.
  std::vector<std::string> lines = Lines(big + "\r\nend\n", QX_READ_TEXT, 70000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], big + "\n");
  EXPECT_EQ(lines[1], "end\n");
}

TEST_F(FilesTest, AtEndOnlyWhenNothingIsLeft) {
  WriteBytes(Path("f"), "one\ntwo\n");
  QxInput in = QxOpenInput(Path("f").c_str(), QX_READ_TEXT);
  ASSERT_NE(in, nullptr);
  char line[16];
  EXPECT_EQ(QxReadLine(in, line, sizeof line), 4u);
  EXPECT_FALSE(QxInputAtEnd(in));
  EXPECT_EQ(QxReadLine(in, line, sizeof line), 4u);
  // The end is known right after the last line, without another read that has to fail first.
  EXPECT_TRUE(QxInputAtEnd(in));
  EXPECT_EQ(QxReadLine(in, line, sizeof line), 0u);
  // A read at the end also empties the buffer, so the previous line does not linger in it.
  EXPECT_STREQ(line, "");
  QxCloseInput(in);
}

TEST_F(FilesTest, FoldersAndMissingFilesDoNotOpen) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  // On POSIX a folder can be opened for reading, so the refusal has to come from a check of what
  // was opened.
  EXPECT_EQ(QxOpenInput(Path("sub").c_str(), QX_READ_TEXT), nullptr);
  EXPECT_EQ(QxOpenInput(Path("missing").c_str(), QX_READ_TEXT), nullptr);
  // Asked directly after the failed open, before another call can change the error.
  EXPECT_EQ(QxLastError(), static_cast<uint32_t>(ENOENT));
#if !defined(_WIN32)
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  // A plain open of a FIFO for reading waits for a writer, and there is none here.
  EXPECT_EQ(QxOpenInput(Path("fifo").c_str(), QX_READ_TEXT), nullptr);  // and does not hang
#endif
  EXPECT_TRUE(QxIsDirectory(Path("sub").c_str()));
  // Existence covers folders as well. Code that needs a regular file has to ask QxIsDirectory too.
  EXPECT_TRUE(QxFileExists(Path("sub").c_str()));
  EXPECT_FALSE(QxFileExists(Path("missing").c_str()));
}

TEST_F(FilesTest, ReplaceKeepsPermissionBitsAndReplacesThroughALink) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: POSIX permission bits and replacing through a symbolic link";
#else
  std::string target = Path("dict.txt");
  WriteBytes(target, "old\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // The link's text is relative, so it must be resolved from the link's folder and not from the
  // current directory of the process.
  ASSERT_EQ(symlink("dict.txt", Path("link").c_str()), 0);
  QxReplaceFile file;
  ASSERT_TRUE(QxReplaceBegin(&file, Path("link").c_str(), true));
  // The temporary file lies in the test's folder, beside the target. A rename can then put it in
  // place within one file system.
  EXPECT_EQ(strncmp(file.tempPath, folder_.c_str(), folder_.size()), 0);
  fputs("new\n", file.stream);
  ASSERT_TRUE(QxReplaceCommit(&file));
  EXPECT_EQ(ReadBytes(target), "new\n");
  struct stat info;
  // lstat shows that the link is still a link: the file behind it was replaced. The stat that
  // follows goes to the target, which keeps 0640 although a new file took its place.
  ASSERT_EQ(lstat(Path("link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_TRUE(TempLeftovers().empty());

  // A new file is made too.
  ASSERT_TRUE(QxReplaceBegin(&file, Path("fresh").c_str(), false));
  fputs("x", file.stream);
  ASSERT_TRUE(QxReplaceCommit(&file));
  EXPECT_EQ(ReadBytes(Path("fresh")), "x");
#endif
}

// A save run as root over another account's file, named through a link,
// leaves the file that account's, with its mode.
TEST_F(FilesTest, ReplaceAsRootKeepsOwnerGroupAndMode) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: POSIX owners and groups";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the file belongs to another account";
  std::string target = Path("dict.txt");
  WriteBytes(target, "old\n");
  // The ids need no accounts behind them. User and group differ, so mixing them up would show.
  ASSERT_EQ(chown(target.c_str(), 12345, 23456), 0);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(symlink("dict.txt", Path("link").c_str()), 0);
  QxReplaceFile file;
  // A file that root creates belongs to root, so owner and group have to be carried over from the
  // old file to the new one.
  ASSERT_TRUE(QxReplaceBegin(&file, Path("link").c_str(), true));
  fputs("new\n", file.stream);
  ASSERT_TRUE(QxReplaceCommit(&file));
  struct stat info;
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 12345u);
  EXPECT_EQ(info.st_gid, 23456u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadBytes(target), "new\n");
  EXPECT_TRUE(TempLeftovers().empty());
#endif
}

TEST_F(FilesTest, FailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  std::string target = Path("dict.txt");
  WriteBytes(target, "old\n");
  QxReplaceFile file;
  // A writer that saw a failure marks it; the commit then refuses.
  ASSERT_TRUE(QxReplaceBegin(&file, target.c_str(), true));
  fputs("half", file.stream);
  // The stream itself has no error here. The flag alone must be enough to stop the commit, and the
  // error number set with it has to come through unchanged.
  file.failed = true;
  file.error = 28;
  EXPECT_FALSE(QxReplaceCommit(&file));
  EXPECT_EQ(file.error, 28u);
  // Abort.
  ASSERT_TRUE(QxReplaceBegin(&file, target.c_str(), true));
  fputs("half", file.stream);
  // Gives up the replacement without touching the target. The cleared stream shows that nothing is
  // left to write to or close.
  QxReplaceAbort(&file);
  EXPECT_EQ(file.stream, nullptr);
  EXPECT_EQ(ReadBytes(target), "old\n");
  EXPECT_TRUE(TempLeftovers().empty());

  // The target folder is missing; the target is a folder.
  EXPECT_FALSE(QxReplaceBegin(&file, Path("nofolder/dict.txt").c_str(), true));
  EXPECT_EQ(file.stream, nullptr);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  EXPECT_FALSE(QxReplaceBegin(&file, Path("sub").c_str(), true));
  // A commit after a failed begin is simply refused, so a caller may check the commit alone.
  EXPECT_FALSE(QxReplaceCommit(&file));
  EXPECT_TRUE(QxIsDirectory(Path("sub").c_str()));
  // A device named through a link is no file to replace.
#if !defined(_WIN32)
  if (access("/dev/full", W_OK) == 0) {
    ASSERT_EQ(symlink("/dev/full", Path("full").c_str()), 0);
    EXPECT_FALSE(QxReplaceBegin(&file, Path("full").c_str(), true));
  }
#endif
  EXPECT_EQ(ReadBytes(target), "old\n");
  EXPECT_TRUE(TempLeftovers().empty());
}

// The steps a message replacement takes: the original read through the
// replacement, a taken temporary name reported so that another may be tried,
// read-only originals and names outside the target's folder refused.
TEST_F(FilesTest, ReplacementStepByStep) {
  std::string target = Path("msg.eml");
  QxReplaceFile file;
  EXPECT_EQ(QxReplaceOpenExisting(&file, target.c_str()), QX_REPLACE_FAILED);
  EXPECT_EQ(file.error, 2u);  // no such file, on both platforms

  WriteBytes(target, "old\n");
  // Occupies the first temporary name, to force the second attempt below.
  WriteBytes(Path("_msg.eml"), "taken");
  ASSERT_EQ(QxReplaceOpenExisting(&file, target.c_str()), QX_REPLACE_OK);
  QxInput in = QxReplaceOriginalInput(&file, QX_READ_BINARY);
  ASSERT_NE(in, nullptr);
  // The first call passed the input to the caller, who closes it.
  EXPECT_EQ(QxReplaceOriginalInput(&file, QX_READ_BINARY), nullptr);  // handed out once
  char line[16];
  EXPECT_EQ(QxReadLine(in, line, sizeof line), 4u);
  EXPECT_STREQ(line, "old\n");
  QxCloseInput(in);
  // A taken name does not end the replacement: the original stays open, and the next call tries
  // another name with the same object. The file in the way keeps its content, as checked below.
  EXPECT_EQ(QxReplaceCreate(&file, Path("_msg.eml").c_str(), false), QX_REPLACE_TAKEN);
  ASSERT_EQ(QxReplaceCreate(&file, Path("_msg.eml.1").c_str(), false), QX_REPLACE_OK);
  fputs("new\n", file.stream);
  EXPECT_TRUE(QxReplaceSync(&file));
  ASSERT_TRUE(QxReplaceCommit(&file));
  EXPECT_EQ(ReadBytes(target), "new\n");
  EXPECT_EQ(ReadBytes(Path("_msg.eml")), "taken");
  // The temporary name is gone because its file has become the target.
  EXPECT_FALSE(QxFileExists(Path("_msg.eml.1").c_str()));

  // A temporary name in another folder is refused, and nothing is made there.
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  // The commit ended the first replacement, so the original is opened anew.
  ASSERT_EQ(QxReplaceOpenExisting(&file, target.c_str()), QX_REPLACE_OK);
  EXPECT_EQ(QxReplaceCreate(&file, Path("sub/_msg.eml").c_str(), false), QX_REPLACE_FAILED);
  // A refused temporary name leaves the replacement begun, and the abort ends it.
  QxReplaceAbort(&file);
  EXPECT_FALSE(QxFileExists(Path("sub/_msg.eml").c_str()));

  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  // Read-only has a result of its own, apart from the general failure. Root could write to the
  // file in spite of 0444, and this test also runs as root, so the permission bits have to decide.
  EXPECT_EQ(QxReplaceOpenExisting(&file, target.c_str()), QX_REPLACE_READ_ONLY);
  EXPECT_EQ(QxReplaceOpenExisting(&file, Path("sub").c_str()), QX_REPLACE_FAILED);
  EXPECT_EQ(ReadBytes(target), "new\n");

  EXPECT_TRUE(QxRemoveFile(Path("_msg.eml").c_str()));
  // Removing a name that is already gone counts as a failure here.
  EXPECT_FALSE(QxRemoveFile(Path("_msg.eml").c_str()));
  EXPECT_FALSE(QxRemoveFile(Path("sub").c_str()));
}

#if defined(_WIN32)
// Windows lists names without regard to case; the search still gives them
// byte-wise, so upper-case letters and "_" come before lower-case ones.
TEST_F(FilesTest, DirectorySearchListsDotsFirstThenNamesByteWise) {
  // The upper-case name is "C" because "B" and "b" would be one file on a file system that ignores
  // case.
  for (const char* name : {"b", "a", "C", "_x", "a.txt"}) WriteBytes(Path(name), "");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  QxDirSearch search = QxDirOpen(folder_.c_str());
  ASSERT_NE(search, nullptr);
  std::vector<std::string> names;
  std::vector<bool> folders;
  QxDirEntry entry;
  while (QxDirNext(search, &entry)) {
    names.push_back(entry.name);
    folders.push_back((entry.attributes & QX_ATTRIBUTE_DIRECTORY) != 0);
  }
  QxDirClose(search);
  // By byte value "C" (0x43) comes before "_" (0x5F) and "a" (0x61), and "a" before the longer
  // "a.txt".
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "C", "_x", "a", "a.txt", "b", "dir"}));
  EXPECT_EQ(folders, (std::vector<bool>{true, true, false, false, false, false, false, true}));
  EXPECT_EQ(QxDirOpen(Path("missing").c_str()), nullptr);
  EXPECT_EQ(QX_PATH_SEPARATOR, '\\');
}
#else
TEST_F(FilesTest, DirectorySearchListsDotsFirstThenNamesByteWise) {
  for (const char* name : {"b", "a", "B", "_x", "a.txt"}) WriteBytes(Path(name), "");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("dir", Path("link").c_str()), 0);
  // A link to nothing, to see that the search neither drops it nor stops at it.
  ASSERT_EQ(symlink("gone", Path("broken").c_str()), 0);
  QxDirSearch search = QxDirOpen(folder_.c_str());
  ASSERT_NE(search, nullptr);
  std::vector<std::string> names;
  std::vector<uint32_t> attributes;
  QxDirEntry entry;
  while (QxDirNext(search, &entry)) {
    names.push_back(entry.name);
    attributes.push_back(entry.attributes);
  }
  QxDirClose(search);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "B", "_x", "a", "a.txt", "b", "broken", "dir", "link"}));
  const uint32_t D = QX_ATTRIBUTE_DIRECTORY, N = QX_ATTRIBUTE_NORMAL;
  // Matched to the names by position. "link" is reported as the folder it leads to, while "broken"
  // has no target to ask and counts as a normal file.
  EXPECT_EQ(attributes, (std::vector<uint32_t>{D, D, N, N, N, N, N, N, D, D}));
  // A regular file is no folder to search, and gives null just as a missing path does.
  EXPECT_EQ(QxDirOpen(Path("a").c_str()), nullptr);
  EXPECT_EQ(QxDirOpen(Path("missing").c_str()), nullptr);
  EXPECT_EQ(QX_PATH_SEPARATOR, '/');
}
#endif

}  // namespace

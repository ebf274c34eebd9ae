// tests/host/exports_request_test.cpp: the request protocol through the exports.
// Each case loads the built library in a forked child with a private
// registry file, so every case starts from library load.
// ctest: serial (the library creates the machine-wide update mutex)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "host/settings.h"
#include "tests/support/host_support.h"

using namespace hosttest;

namespace {

// Checks only the outer shape of an answer, not its numbers. The size test has to stand before
// substr: for a text shorter than 9 characters, size() - 9 would wrap round and substr would
// throw. The FAIL answer is 21 characters long and so passes the size test; the prefix is what
// turns it down.
bool IsScoreResult(const std::string& text) {
  return text.rfind("<RESULT><WC>", 0) == 0 && text.find("<SP>") != std::string::npos &&
         text.size() > 20 && text.substr(text.size() - 9) == "</RESULT>";
}

// Cuts out the text between the first opening and the first closing tag. The 4 is the length of
// "<SP>": in "<SP>0.9</SP>" open is 0 and close is 7, so 3 characters are taken from position 4. A
// missing tag gives the same empty string as an empty element.
std::string SpOf(const std::string& result) {
  size_t open = result.find("<SP>");
  size_t close = result.find("</SP>");
  if (open == std::string::npos || close == std::string::npos) return "";
  return result.substr(open + 4, close - open - 4);
}

// Same cut as SpOf. The value stays text, so callers compare it with "0", and a missing element
// gives "", which is not equal to "0".
std::string WfOf(const std::string& result) {
  size_t open = result.find("<WF>");
  size_t close = result.find("</WF>");
  if (open == std::string::npos || close == std::string::npos) return "";
  return result.substr(open + 4, close - open - 4);
}

// Tells the two outcomes apart by what Run leaves behind: a queued request yields the text
// "untouched" and length -7, a classified one yields a score whose size equals the reported
// length.
TEST(ExportsRequest, ActionDecidesBetweenQueueAndClassification) {
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  std::string message = folder.Copy("ham1.eml");
  struct Case {
    std::string action;   // the whole <ACTION> element, or nothing
    bool queued;
  };
  // Letter case is ignored, but a blank on either side or a shortened word makes the value no
  // training action. An unclosed element counts as no action at all, and the request is still
  // classified because its FILENAME element follows intact.
  const Case cases[] = {
      {Tag("ACTION", "train-ham"), true},     {Tag("ACTION", "Train-Spam"), true},
      {Tag("ACTION", "TRAIN-HAM"), true},     {Tag("ACTION", " TRAIN-HAM"), false},
      {Tag("ACTION", "TRAIN-HAM "), false},   {Tag("ACTION", "TRAIN"), false},
      {"", false},                            {"<ACTION>TRAIN-HAM", false},
  };
  EXPECT_EQ(0, RunInLibraryChild([&](Library& library) {
              library.Init(Tag("FILENAME", dictionary));
              // All cases share one loaded library, so classifications must still answer while
              // earlier training requests have been queued.
              for (const Case& c : cases) {
                int32_t length = 0;
                std::string result = library.Run(c.action + Tag("FILENAME", message), &length);
                if (c.queued) {
                  EXPECT_EQ("untouched", result) << c.action;
                  EXPECT_EQ(-7, length) << c.action;
                } else {
                  EXPECT_TRUE(IsScoreResult(result)) << c.action << " gave " << result;
                  EXPECT_EQ((int32_t)result.size(), length) << c.action;
                }
              }
              library.CleanUp();
            }));
}

TEST(ExportsRequest, MissingMessageFailsWithLength21AndMarkupStillCalled) {
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  std::string missing = folder / "absent.eml";
  std::string output = folder / "stdout.txt";
  EXPECT_EQ(0, RunInLibraryChild(
                   [&](Library& library) {
                     library.Init(Tag("FILENAME", dictionary));
                     int32_t length = 0;
                     EXPECT_EQ("<RESULT>FAIL</RESULT>", library.Run(ClassifyRequest(missing), &length));
                     // 21 is 8 for the opening tag, 4 for FAIL and 9 for the closing tag, with no
                     // terminator counted.
                     EXPECT_EQ(21, length);
                     library.CleanUp();
                   },
                   output));
  // The child's output goes to a file, so its text can be searched only after the child has ended.
  EXPECT_NE(std::string::npos,
            ReadFile(output).find("Error: Could not open message file for input. Error Code: 2"));
  // A failed request must leave no file behind, neither under the missing name nor under that name
  // with an underscore in front.
  EXPECT_FALSE(Exists(missing));
  EXPECT_FALSE(Exists(folder / "_absent.eml"));
}

TEST(ExportsRequest, ClassificationWritesTheHeaderUnlessMarkupIsOffAtLoad) {
  for (uint32_t markup : {1u, 0u}) {
    ScratchFolder folder;
    std::string dictionary = folder.Copy("dictionary.txt");
    std::string message = folder.Copy("spam1.eml");
    std::string before = ReadFile(message);
    // Has to be written before the child loads the library. The other pass writes no value here,
    // so it covers markup without an explicit setting.
    if (markup == 0) SetDword(QX_MAIN_KEY, "Bayesian Markup Status", 0);
    EXPECT_EQ(0, RunInLibraryChild([&](Library& library) {
                library.Init(Tag("FILENAME", dictionary));
                std::string answer = library.Run(ClassifyRequest(message));
                EXPECT_TRUE(IsScoreResult(answer)) << answer;
                // Markup set to 0 after load changes nothing: it is read at load.
                SetDword(QX_MAIN_KEY, "Bayesian Markup Status", 1 - markup);
                // The flipped setting covers both directions, 1 to 0 and 0 to 1. In the marking
                // pass the message already carries the header from the first request, so an equal
                // answer also shows that the header does not shift the score.
                EXPECT_EQ(answer, library.Run(ClassifyRequest(message)));
                library.CleanUp();
                // The child is a forked process, so assigning to a captured variable would not
                // reach the parent; the answer travels through a file instead.
                WriteFile(folder / "answer.txt", answer);
              }));
    std::string result = ReadFile(folder / "answer.txt");
    std::string after = ReadFile(message);
    if (markup == 1) {
      std::string header = "X-QX-Bayesian: " + SpOf(result) + "\r\n";
      EXPECT_NE(std::string::npos, after.find(header)) << after;
      // The first and the last occurrence coincide only if there is exactly one header, even
      // though two requests were run on the message.
      EXPECT_EQ(after.find(header), after.rfind("X-QX-Bayesian"));   // replaced, not added twice
    } else {
      EXPECT_EQ(before, after);
    }
  }
}

#if !defined(_WIN32)
// A message named through a symbolic link is classified as its target is,
// but not marked: the link, the target and the answer stay as they are.
TEST(ExportsRequest, MessageThatIsASymbolicLinkIsAnsweredButNotMarked) {
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  std::string target = folder.Copy("spam1.eml");
  std::string link = folder / "link.eml";
  // The link text is relative and resolves against the link's own folder, which is where the
  // copied message lies.
  ASSERT_EQ(symlink("spam1.eml", link.c_str()), 0);
  std::string before = ReadFile(target);
  std::string output = folder / "stdout.txt";
  EXPECT_EQ(0, RunInLibraryChild(
                   [&](Library& library) {
                     library.Init(Tag("FILENAME", dictionary));
                     // The link has to be classified first: once the target is requested by its
                     // own name it gets marked, and the comparison with its earlier content would
                     // no longer hold.
                     std::string throughLink = library.Run(ClassifyRequest(link));
                     EXPECT_TRUE(IsScoreResult(throughLink)) << throughLink;
                     EXPECT_EQ(before, ReadFile(target));
                     // The target itself gives the same answer (and is marked).
                     EXPECT_EQ(throughLink, library.Run(ClassifyRequest(target)));
                     library.CleanUp();
                   },
                   output));
  EXPECT_NE(std::string::npos,
            ReadFile(output).find("Message file " + link + " is a symbolic link; it is not marked\r\n"));
  struct stat info;
  // lstat looks at the link itself, where stat would follow it and report the target. A link
  // replaced by a regular file would show up here.
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_NE(std::string::npos, ReadFile(target).find("X-QX-Bayesian: "));
}
#endif

TEST(ExportsRequest, WithoutALoadedDictionaryAClassificationDoesNothingButFail) {
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  std::string message = folder.Copy("ham1.eml");
  std::string before = ReadFile(message);
  // Both flags and training mode are switched on so that a request without a dictionary has
  // something it could wrongly act on.
  SetDword(QX_MAIN_KEY, "Bayesian-Reload", 1);
  SetDword(QX_MAIN_KEY, "Bayesian-Save", 1);
  SetDword(QX_MAIN_KEY, "Bayesian Training Mode", 1);
  EXPECT_EQ(0, RunInLibraryChild([&](Library& library) {
              int32_t length = 0;
              // Before the first initialise.
              EXPECT_EQ("<RESULT>FAIL</RESULT>", library.Run(ClassifyRequest(message), &length));
              EXPECT_EQ(21, length);
              // After the clean-up.
              library.Init(Tag("FILENAME", dictionary));
              library.CleanUp();
              // Reset so that the second 21 cannot be left over from the first request.
              length = 0;
              EXPECT_EQ("<RESULT>FAIL</RESULT>", library.Run(ClassifyRequest(message), &length));
              EXPECT_EQ(21, length);
            }));
  EXPECT_EQ(before, ReadFile(message));
  // Flags still at 1 show that neither failed request consumed them, nor did the initialise and
  // clean-up in between, where no message was learned.
  EXPECT_EQ(1, GetDword(QX_MAIN_KEY, "Bayesian-Reload"));
  EXPECT_EQ(1, GetDword(QX_MAIN_KEY, "Bayesian-Save"));
}

TEST(ExportsRequest, InitialiseFallsBackToTheDefaultDictionarySetting) {
  // With its tags this request is 1121 characters long, the only one of the four above the 1000
  // used below to pick out the case that must print "too long".
  const std::string tooLong(1100, 'd');
  const std::string requests[] = {"", Tag("FILENAME", ""), "<FILENAME>unclosed",
                                  Tag("FILENAME", tooLong)};
  for (const std::string& request : requests) {
    ScratchFolder folder;
    std::string dictionary = folder.Copy("dictionary.txt");
    std::string message = folder.Copy("spam1.eml");
    std::string output = folder / "stdout.txt";
    SetString(QX_MAIN_KEY, "Bayesian Filtering Default Dictionary", dictionary);
    EXPECT_EQ(0, RunInLibraryChild(
                     [&](Library& library) {
                       library.Init(request);
                       std::string result = library.Run(ClassifyRequest(message));
                       EXPECT_TRUE(IsScoreResult(result)) << result;
                       // A count other than "0" shows that tokens were really found, so the
                       // dictionary named by the setting was loaded and not an empty one.
                       EXPECT_NE("0", WfOf(result)) << "no token known: " << result;
                       library.CleanUp();
                     },
                     output));
    EXPECT_EQ(10, GetDword(QX_COUNTERS_KEY, QX_COUNTER_SPAM)) << request.substr(0, 30);
    EXPECT_EQ(10, GetDword(QX_COUNTERS_KEY, QX_COUNTER_HAM)) << request.substr(0, 30);
    bool saysDefault = ReadFile(output).find("too long") != std::string::npos;
    EXPECT_EQ(request.size() > 1000, saysDefault) << request.substr(0, 30);
  }
}

TEST(ExportsRequest, ReloadFlagReloadsFromTheLastPathAndReturnsToZero) {
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  std::string message = folder.Copy("spam1.eml");
  // Keeps the message file unchanged, so differences between the answers below come from the
  // dictionary alone.
  SetDword(QX_MAIN_KEY, "Bayesian Markup Status", 0);
  EXPECT_EQ(0, RunInLibraryChild([&](Library& library) {
              library.Init(Tag("FILENAME", dictionary));
              EXPECT_NE("0", WfOf(library.Run(ClassifyRequest(message))));
              // The file changes on disk; nothing happens until the flag is set.
              WriteFile(dictionary, "Token\t3\t4\nunrelated\t1\t1\n");
              // Still scored with the tokens in memory, although the file on disk no longer holds
              // them.
              EXPECT_NE("0", WfOf(library.Run(ClassifyRequest(message))));
              SetDword(QX_MAIN_KEY, "Bayesian-Reload", 1);
              library.Run(Tag("ACTION", "TRAIN-SPAM") + Tag("FILENAME", message));
              EXPECT_EQ(1, GetDword(QX_MAIN_KEY, "Bayesian-Reload"));   // training leaves it
              // The rewritten file knows only the token "unrelated", so no token of the message
              // counts any more.
              EXPECT_EQ("0", WfOf(library.Run(ClassifyRequest(message))));
              EXPECT_EQ(0, GetDword(QX_MAIN_KEY, "Bayesian-Reload"));
              // The first line of the rewritten file, "Token 3 4", gives the spam total before the
              // ham total. The counters show exactly these, without the TRAIN-SPAM request queued
              // just before the reload.
              EXPECT_EQ(3, GetDword(QX_COUNTERS_KEY, QX_COUNTER_SPAM));
              EXPECT_EQ(4, GetDword(QX_COUNTERS_KEY, QX_COUNTER_HAM));
              library.CleanUp();
            }));
}

TEST(ExportsRequest, SaveFlagIsHonouredOnlyInTrainingMode) {
  // The save flag is 1 in both passes, so training mode alone decides: with 0 the flag stays 1 and
  // the file keeps its bytes, with 1 the flag drops to 0 and the file changes.
  for (uint32_t trainingMode : {0u, 1u}) {
    ScratchFolder folder;
    std::string dictionary = folder.Copy("dictionary.txt");
    std::string message = folder.Copy("ham1.eml");
    std::string command = folder.Copy("cmd_good.txt");
    std::string before = ReadFile(dictionary);
    SetDword(QX_MAIN_KEY, "Bayesian Training Mode", trainingMode);
    SetDword(QX_MAIN_KEY, "Bayesian-Save", 1);
    // In training mode the message is learned, so the save has something
    // to write (a process that learned nothing writes nothing).
    SetString(QX_MAIN_KEY, "Good Mail Addresses", "*@example.com");
    SetDword(QX_MAIN_KEY, "Bayesian Ham Tolerance", 1000);
    EXPECT_EQ(0, RunInLibraryChild([&](Library& library) {
                library.Init(Tag("FILENAME", dictionary));
                library.Run(ClassifyRequest(message, command));
                EXPECT_EQ(trainingMode == 1 ? 0 : 1, GetDword(QX_MAIN_KEY, "Bayesian-Save"));
                // Compared inside the child, straight after the request, so the change can only
                // come from the save that the flag asked for.
                EXPECT_EQ(trainingMode == 1, ReadFile(dictionary) != before);
                // No clean-up: in training mode the release would save as well.
              }));
  }
}

}  // namespace

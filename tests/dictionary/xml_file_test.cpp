// tests/dictionary/xml_file_test.cpp: the XML dictionary file, saved and loaded through
// the dispatch of the dictionary path, with the exact bytes of the file, the
// entries the reader takes and leaves, the error lines, and the save guard.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "analysis/tokenizer_state.h"
#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "dictionary/xml_file.h"
#include "host/settings.h"
#include "platform/registry_seams.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

struct Token {
  const char* text;
  int32_t ham;
  int32_t spam;
};

using qxtest::ReadFile;

// The saved document as the comparisons see it. MSXML and libxml2 may write
// the same document with different bytes: MSXML (under Wine) puts a line end
// and indentation between elements. On Windows the white space between tags
// is dropped on both sides, so the parsed content is what is compared; on
// Linux the bytes are compared as they are.
std::string AsSaved(const std::string& xml) {
#if defined(_WIN32)
  std::string out;
  size_t i = 0;
  while (i < xml.size()) {
    if (xml[i] == '>') {
      size_t j = i + 1;
      while (j < xml.size() && (xml[j] == '\r' || xml[j] == '\n' || xml[j] == '\t' || xml[j] == ' ')) ++j;
      out += '>';
      if (j == xml.size() || xml[j] == '<') {
        i = j;
        continue;
      }
      ++i;
      continue;
    }
    out += xml[i++];
  }
  return out;
#else
  return xml;
#endif
}

class XmlFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.made());
    folder_ = temp_.path();
    fs::create_directory(folder_ / "registry");
    temp_.UsePrivateRegistry("registry/registry.sqlite");
    ResetFilterSettings();
    gSettings.trainingMode = 0;
    ResetDictionaryForTests();
  }

  void TearDown() override {
    ResetDictionaryForTests();
    EXPECT_TRUE(temp_.Remove());
  }

  // Fills the dictionary as a load would, in the given slot order.
  void Fill(const std::string& path, int32_t hamTotal, int32_t spamTotal,
            const std::vector<Token>& tokens) {
    ResetDictionaryForTests();
    ClearDictionary(&gDictionary);
    snprintf(gDictionary.path, sizeof(gDictionary.path), "%s", path.c_str());
    gDictionary.hamTotal = hamTotal;
    gDictionary.spamTotal = spamTotal;
    for (const Token& token : tokens) {
      LoadedToken record;
      snprintf(record.text, sizeof(record.text), "%s", token.text);
      record.length = (int32_t)strlen(record.text);
      record.hamCount = token.ham;
      record.spamCount = token.spam;
      InsertLoadedToken(&gDictionary, &record);
    }
  }

  // Loads path afresh and returns what was printed.
  std::string Load(const std::string& path) {
    ResetDictionaryForTests();
    gTokenizerState.wordsPerToken = 0;
    gTokenizerState.phraseCounter.store(7);
    testing::internal::CaptureStdout();
    LoadDictionary(&gDictionary, path.c_str());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  std::string Save() {
    testing::internal::CaptureStdout();
    saveCompleted_ = SaveDictionary(&gDictionary);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  std::vector<Token> Held() {
    std::vector<Token> held;
    for (int32_t i = 0; i < gDictionary.slotsInUse; i++) {
      const DictionarySlot& slot = gDictionary.slots[i];
      held.push_back(Token{slot.text, slot.hamCount, slot.spamCount});
    }
    return held;
  }

  void ExpectHeld(const std::vector<Token>& expected) {
    std::vector<Token> held = Held();
    ASSERT_EQ(held.size(), expected.size());
    for (size_t i = 0; i < held.size(); i++) {
      EXPECT_STREQ(held[i].text, expected[i].text) << "slot " << i;
      EXPECT_EQ(held[i].ham, expected[i].ham) << "slot " << i;
      EXPECT_EQ(held[i].spam, expected[i].spam) << "slot " << i;
    }
  }

  qxtest::TempFolder temp_{"qx_xml_test"};
  fs::path folder_;
  bool saveCompleted_ = false;   // what the last Save() returned
};

TEST_F(XmlFileTest, ExampleIsWrittenExactlyAndReadBackInOrder) {
  std::string path = (folder_ / "dict.xml").string();
  Fill(path, 12, 30, {{"offer", 0, 5}, {"meeting", 4, 0}});
  EXPECT_EQ(SaveXmlDictionary(&gDictionary), 1);
  EXPECT_EQ(AsSaved(ReadFile(path)),
            AsSaved("<ELEMENTS><ENTRIES W=\"12\" B=\"30\"><E W=\"0\" B=\"5\">offer</E>"
                    "<E W=\"4\" B=\"0\">meeting</E></ENTRIES></ELEMENTS>\n"));

  std::string out = Load(path);
  EXPECT_EQ(out,
            "Loading Dictionary...\nLoading Dictionary..\n.."
            "\nLoading Dictionary Completed. (2)\nDictionary Loaded.\n");
  EXPECT_EQ(gDictionary.hamTotal, 12);
  EXPECT_EQ(gDictionary.spamTotal, 30);
  EXPECT_EQ(gDictionary.tokenCount, 2);
  ExpectHeld({{"offer", 0, 5}, {"meeting", 4, 0}});
  EXPECT_EQ(gTokenizerState.wordsPerToken, 1);
  EXPECT_EQ(gTokenizerState.phraseCounter.load(), 0);
  EXPECT_EQ(gXmlLoadScratch.document, nullptr);
}

TEST_F(XmlFileTest, WhatTheWriterLeavesOutAndTheReaderSkips) {
  // The upper-case extension takes the XML form too.
  std::string path = (folder_ / "dict.XmL").string();
  Fill(path, 1, 2,
       {{"ab", 5, 5}, {"tied", 1, 1}, {"kept", 2, 1}, {"purged", 9, 9},
        {"bell\x07x", 3, 3}, {"zzz", 0, 0}, {"end", -4, 7}});
  gDictionary.slots[3].inUse = 0;
  std::string out = Save();
  EXPECT_EQ(out, "");
  EXPECT_TRUE(saveCompleted_);
  std::string file = ReadFile(path);
  EXPECT_EQ(file.find(">ab<"), std::string::npos);
  EXPECT_NE(file.find("<E W=\"1\" B=\"1\">tied</E>"), std::string::npos);
  EXPECT_EQ(file.find("purged"), std::string::npos);
  EXPECT_EQ(file.find("bell"), std::string::npos);
  EXPECT_NE(file.find("<E W=\"0\" B=\"0\">zzz</E>"), std::string::npos);
  EXPECT_NE(file.find("<E W=\"-4\" B=\"7\">end</E>"), std::string::npos);

  Load(path);
  EXPECT_EQ(gDictionary.hamTotal, 1);
  EXPECT_EQ(gDictionary.spamTotal, 2);
  // A negative count in the file reads as 0.
  ExpectHeld({{"kept", 2, 1}, {"end", 0, 7}});
}

TEST_F(XmlFileTest, ReaderTakesWhatOtherWritersProduce) {
  std::string path = (folder_ / "edge.xml").string();
  fs::copy_file(fs::path(QX_TEST_DATA) / "xml" / "edge.xml", path);
  std::string out = Load(path);
#if defined(_WIN32)
  // MSXML expands an entity that the document's own DTD defines, so there
  // "ref&word;" arrives as the text "refxyzzy"; libxml2 keeps the reference.
  EXPECT_NE(out.find("\nLoading Dictionary Completed. (9)\n"), std::string::npos) << out;
#else
  EXPECT_NE(out.find("\nLoading Dictionary Completed. (8)\n"), std::string::npos) << out;
#endif
  // Missing numbers read as 0; the first of two equal tokens wins; a text
  // that does not fit 30 bytes, cannot be converted, or holds an unexpanded
  // entity reference is skipped, never cut.
  EXPECT_EQ(gDictionary.hamTotal, 7);
  EXPECT_EQ(gDictionary.spamTotal, 0);
  std::string thirtyHigh(30, '\xE9');
  ExpectHeld({{"onlyham", 3, 0},
              {"minus", 0, 5},
              {"abcdefghijklmnopqrstuvwxyz0123", 2, 2},
              {thirtyHigh.c_str(), 2, 2},
              {"a&b<c", 2, 2},
#if defined(_WIN32)
              {"refxyzzy", 2, 2},
#endif
              {"digits", 12, 0},
              {"huge", 2147483647, 0},
              {"nested", 3, 0}});
}

TEST_F(XmlFileTest, DocumentWithoutEntriesIsAnEmptyDictionaryThatSavesReplace) {
  const char* documents[] = {
      "<ELEMENTS><E W=\"5\" B=\"5\">outside</E></ELEMENTS>",
      "<OTHER><ENTRIES W=\"4\" B=\"4\"><E W=\"3\" B=\"3\">elsewhere</E></ENTRIES></OTHER>",
  };
  std::string path = (folder_ / "bare.xml").string();
  for (const char* document : documents) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << document;
    }
    std::string out = Load(path);
    EXPECT_NE(out.find("\nLoading Dictionary Completed. (0)\n"), std::string::npos) << out;
    EXPECT_EQ(gDictionary.hamTotal, 0) << document;
    EXPECT_EQ(gDictionary.spamTotal, 0) << document;
    EXPECT_EQ(gDictionary.slotsInUse, 0) << document;
    // The file was read, so the next save may replace it.
    gDictionary.hamTotal = 2;
    Save();
    EXPECT_TRUE(saveCompleted_) << document;
    EXPECT_EQ(AsSaved(ReadFile(path)), AsSaved("<ELEMENTS><ENTRIES W=\"2\" B=\"0\"/></ELEMENTS>\n"));
  }
}

TEST_F(XmlFileTest, EntriesComeInDocumentOrderWithAllTheTextBelowThem) {
  struct Case {
    const char* document;
    int32_t hamTotal;
    std::vector<Token> tokens;
  };
  const std::vector<Case> cases = {
      // An entry inside an entry: the outer one first, with the inner text.
      {"<ELEMENTS><ENTRIES W=\"1\" B=\"2\"><E W=\"3\" B=\"0\">out<E W=\"4\" B=\"0\">inn</E>er</E>"
       "<E W=\"5\" B=\"0\">last</E></ENTRIES></ELEMENTS>",
       1, {{"outinner", 3, 0}, {"inn", 4, 0}, {"last", 5, 0}}},
      // Comments and instructions add nothing; CDATA sections add their text.
      {"<ELEMENTS><ENTRIES W=\"1\" B=\"2\"><E W=\"3\" B=\"0\">ab<!--c-->cd<?pi x?><![CDATA[<&>]]></E>"
       "</ENTRIES></ELEMENTS>",
       1, {{"abcd<&>", 3, 0}}},
      // An empty entry has no text, and the next one is not inside it.
      {"<ELEMENTS><ENTRIES W=\"1\" B=\"2\"><E W=\"3\" B=\"0\"/><E W=\"4\" B=\"0\">after</E>"
       "</ENTRIES></ELEMENTS>",
       1, {{"after", 4, 0}}},
      // The totals of the first list; the entries of every list, nested or not.
      {"<ELEMENTS><ENTRIES W=\"1\" B=\"2\"><ENTRIES W=\"7\" B=\"7\"><E W=\"3\" B=\"0\">deep</E>"
       "</ENTRIES></ENTRIES><ENTRIES W=\"8\" B=\"8\"><E W=\"3\" B=\"0\">second</E></ENTRIES></ELEMENTS>",
       1, {{"deep", 3, 0}, {"second", 3, 0}}},
      // A list counts only as a child of ELEMENTS, which need not be the root.
      {"<X><ELEMENTS><Y><ENTRIES W=\"5\" B=\"5\"><E W=\"3\" B=\"0\">notchild</E></ENTRIES></Y>"
       "<ENTRIES W=\"6\" B=\"6\"><A><E W=\"3\" B=\"0\">below</E></A></ENTRIES></ELEMENTS></X>",
       6, {{"below", 3, 0}}},
  };
  std::string path = (folder_ / "order.xml").string();
  for (const Case& c : cases) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.document;
    }
    std::string out = Load(path);
    EXPECT_NE(out.find("\nLoading Dictionary Completed. (" + std::to_string(c.tokens.size()) + ")\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(gDictionary.hamTotal, c.hamTotal) << c.document;
    ExpectHeld(c.tokens);
  }
}

#if !defined(_WIN32)
TEST_F(XmlFileTest, TextIsEscapedAsTheDocumentSaveEscapesIt) {
  std::string path = (folder_ / "escape.xml").string();
  Fill(path, 1, 2, {{"a&b", 3, 0}, {"<t>", 0, 3}, {"\"q'", 1, 2}, {"cr\rx", 2, 1}, {"x]]>", 3, 3}});
  EXPECT_EQ(SaveXmlDictionary(&gDictionary), 1);
  EXPECT_EQ(ReadFile(path),
            "<ELEMENTS><ENTRIES W=\"1\" B=\"2\"><E W=\"3\" B=\"0\">a&amp;b</E>"
            "<E W=\"0\" B=\"3\">&lt;t&gt;</E><E W=\"1\" B=\"2\">\"q'</E>"
            "<E W=\"2\" B=\"1\">cr&#13;x</E><E W=\"3\" B=\"3\">x]]&gt;</E></ENTRIES></ELEMENTS>\n");
}

TEST_F(XmlFileTest, FileTheStreamCannotTakeIsReadAsTheDocumentReadsIt) {
  // An undeclared namespace prefix stops libxml2's streaming reader but not
  // its document parser, which keeps the element under its prefixed name.
  std::string path = (folder_ / "prefix.xml").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<ELEMENTS><ENTRIES W=\"4\" B=\"5\"><E W=\"3\" B=\"0\">first</E>"
           "<q:E W=\"3\" B=\"0\">prefixed</q:E><E W=\"3\" B=\"0\">okay</E></ENTRIES></ELEMENTS>";
  }
  std::string out = Load(path);
  EXPECT_EQ(out,
            "Loading Dictionary...\nLoading Dictionary..\n.."
            "\nLoading Dictionary Completed. (2)\nDictionary Loaded.\n");
  EXPECT_EQ(gDictionary.hamTotal, 4);
  EXPECT_EQ(gDictionary.spamTotal, 5);
  ExpectHeld({{"first", 3, 0}, {"okay", 3, 0}});
}
#endif

TEST_F(XmlFileTest, HighBytesRoundTripThroughUtf8) {
  std::string path = (folder_ / "high.xml").string();
  const std::vector<Token> tokens = {{"caf\xE9", 3, 0},
                                     {"\x80uro", 0, 4},
                                     {"\x81\x8D\x8F\x90\x9D", 2, 2},
                                     {"\x9F\xA0\xFF", 5, 1},
                                     {"\x93quoted\x94", 1, 9}};
  Fill(path, 3, 4, tokens);
  EXPECT_EQ(SaveXmlDictionary(&gDictionary), 1);
  std::string file = ReadFile(path);
  EXPECT_NE(file.find(">caf\xC3\xA9<"), std::string::npos);
  EXPECT_NE(file.find(">\xE2\x82\xACuro<"), std::string::npos);
  EXPECT_NE(file.find(">\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D<"), std::string::npos);
  Load(path);
  ExpectHeld(tokens);
}

TEST_F(XmlFileTest, SavedFileIsWellFormedForAnIndependentParser) {
  if (system("command -v xmllint >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xmllint is not installed (package libxml2-utils)";
  }
  std::string path = (folder_ / "lint.xml").string();
  const std::vector<Token> tokens = {{"a&b", 3, 0},  {"<tag>", 0, 3},   {"\"q'", 2, 2},
                                     {"]]>", 3, 3},  {"tab\there", 4, 0}, {"cr\rlf\nx", 0, 4},
                                     {"\xE9t\xE9", 3, 1}, {"\x81\x9D\x7F", 1, 3}};
  Fill(path, 5, 6, tokens);
  EXPECT_EQ(SaveXmlDictionary(&gDictionary), 1);
  std::string command = "xmllint --noout '" + path + "'";
  EXPECT_EQ(system(command.c_str()), 0) << ReadFile(path);
  Load(path);
  ExpectHeld(tokens);
}

TEST_F(XmlFileTest, TruncatedFilePrintsParseErrorAndIsKeptBySaves) {
  std::string path = (folder_ / "cut.xml").string();
  fs::copy_file(fs::path(QX_TEST_DATA) / "xml" / "truncated.xml", path);
  std::string before = ReadFile(path);
  std::string out = Load(path);
  EXPECT_NE(out.find("Loading Dictionary..\nError:\nCode = 0x"), std::string::npos) << out;
#if defined(_WIN32)
  // Wine's MSXML gives no position for a parse error (line 0, position 0).
  EXPECT_NE(out.find("\nSource = Line : "), std::string::npos) << out;
#else
  EXPECT_NE(out.find("\nSource = Line : 1; Char : "), std::string::npos) << out;
#endif
  EXPECT_NE(out.find("\nError Description = "), std::string::npos) << out;
  EXPECT_EQ(out.find("Completed"), std::string::npos) << out;
  EXPECT_EQ(gDictionary.slotsInUse, 0);
  EXPECT_EQ(gDictionary.hamTotal, 0);
  EXPECT_EQ(gTokenizerState.wordsPerToken, 1);
  EXPECT_EQ(gTokenizerState.phraseCounter.load(), 0);
  EXPECT_EQ(gXmlLoadScratch.document, nullptr);
  EXPECT_TRUE(DictionaryLoaded(&gDictionary));
  TokenEntry entry{(char*)"offer", 0, 0, 0};
  EXPECT_EQ(LookupToken(&gDictionary, &entry), 0);

  // The file could not be read, so a save must not replace it.
  gDictionary.hamTotal = 1;
  Save();
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_FALSE(saveCompleted_);
}

TEST_F(XmlFileTest, FileBrokenFarIntoItTakesNothingAndPrintsNoDots) {
  // Thousands of good entries before the fault, so that a reader working
  // through the file has taken many of them by the time it meets it.
  std::string path = (folder_ / "late.xml").string();
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; i++) texts.push_back("token" + std::to_string(i));
  std::vector<Token> many;
  for (const std::string& t : texts) many.push_back(Token{t.c_str(), 3, 3});
  Fill(path, 9, 9, many);
  ASSERT_EQ(SaveXmlDictionary(&gDictionary), 1);
  std::string file = ReadFile(path);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << file.substr(0, file.size() - 40) << "<E W=\"3\" B=\"3\">broken</F>";
  }
  std::string out = Load(path);
  EXPECT_EQ(out.rfind("Loading Dictionary...\nLoading Dictionary..\nError:\nCode = 0x", 0), 0u)
      << out.substr(0, 200);
  // No progress dots: only those of the fixed lines.
  EXPECT_LT(std::count(out.begin(), out.end(), '.'), 20) << out.substr(0, 200);
  EXPECT_EQ(gDictionary.slotsInUse, 0);
  EXPECT_EQ(gDictionary.hamTotal, 0);
  TokenEntry entry{(char*)"token7", 0, 0, 0};
  EXPECT_EQ(LookupToken(&gDictionary, &entry), 0);
}

TEST_F(XmlFileTest, MissingFileIsAnEmptyDictionaryThatTheFirstSaveCreates) {
  std::string path = (folder_ / "new.xml").string();
  std::string out = Load(path);
  EXPECT_NE(out.find("Error:\nCode = 0x"), std::string::npos) << out;
  EXPECT_EQ(gDictionary.slotsInUse, 0);
  EXPECT_EQ(gTokenizerState.wordsPerToken, 1);
  gDictionary.spamTotal = 2;
  LoadedToken record{"fresh", 5, 3, 1};
  InsertLoadedToken(&gDictionary, &record);
  Save();
  EXPECT_TRUE(saveCompleted_);
  Load(path);
  EXPECT_EQ(gDictionary.spamTotal, 2);
  ExpectHeld({{"fresh", 3, 1}});
}

TEST_F(XmlFileTest, SaveThatCannotCompleteSaysWhyAndLeavesNoFile) {
  struct Case {
    std::string path;
    bool makeFolder;
  };
  const std::vector<Case> cases = {{(folder_ / "absent" / "dict.xml").string(), false},
                                   {(folder_ / "folder.xml").string(), true}};
  for (const Case& c : cases) {
    if (c.makeFolder) fs::create_directory(c.path);
    Fill(c.path, 1, 1, {{"word", 3, 3}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(SaveXmlDictionary(&gDictionary), 0) << c.path;
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Unable to save the XML dictionary " + c.path + " (", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(fs::is_directory(c.path), c.makeFolder);
    // No temporary file is left behind in the folder.
    if (fs::exists(fs::path(c.path).parent_path())) {
      size_t entries = 0;
      for (const auto& e : fs::directory_iterator(fs::path(c.path).parent_path())) {
        (void)e;
        entries++;
      }
      EXPECT_EQ(entries, c.makeFolder ? 2u : 1u);  // the registry folder, and the folder.xml
    }
  }
}

TEST_F(XmlFileTest, FailedSaveLeavesTheOldFileAsItWas) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: a file size limit (setrlimit in a forked child) stands in for a full disk";
#else
  std::string path = (folder_ / "keep.xml").string();
  Fill(path, 1, 1, {{"first", 3, 3}});
  ASSERT_EQ(SaveXmlDictionary(&gDictionary), 1);
  std::string before = ReadFile(path);
  std::vector<Token> many;
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; i++) texts.push_back("token" + std::to_string(i));
  for (const std::string& t : texts) many.push_back(Token{t.c_str(), 3, 3});
  Fill(path, 2, 2, many);
  // In a child whose files may not grow past 512 bytes, the writer's
  // temporary file fails part-way, as on a full disk.
  EXPECT_EQ(0, qxtest::RunWithFileLimit(512, "", [&] {
              testing::internal::CaptureStdout();
              int result = SaveXmlDictionary(&gDictionary);
              std::string out = testing::internal::GetCapturedStdout();
              bool said = out.rfind("Unable to save the XML dictionary " + path + " (", 0) == 0;
              return result == 0 && said ? 0 : 1;
            }));
  EXPECT_EQ(ReadFile(path), before);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(folder_)) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 2u);  // the registry folder and keep.xml: no temporary left
#endif
}

TEST_F(XmlFileTest, UnloadReleasesHandlesLeftBehind) {
  gXmlLoadScratch.document = CreateDomDocument("");
  ASSERT_NE(gXmlLoadScratch.document, nullptr);
  ReleaseXmlHandles();
  EXPECT_EQ(gXmlLoadScratch.document, nullptr);
  // The dictionary's release at unload drops a document left behind too.
  gXmlLoadScratch.document = CreateDomDocument("");
  ASSERT_NE(gXmlLoadScratch.document, nullptr);
  ReleaseDictionary(&gDictionary);
  EXPECT_EQ(gXmlLoadScratch.document, nullptr);
}

}  // namespace

// tests/tools/report_test.cpp: the threshold report in process: the counts
// at or above each threshold from a hand-made dictionary and messages whose
// percentages are known, the milter's thresholds as read from the registry,
// and the page's structure (three modes, each with two histograms, a curve
// and a table; nothing that points outside the page).
// The fixture tests/data/report scores, in every mode: ham h1 and h2 near 0,
// h3 exactly 40 (no known token) and h4 near 99.99; spam s1 and s3 near
// 99.99 and s2 exactly 40.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"
#include "SERVICES/Library/update_mutex.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "platform/mutex.h"
#include "tests/support/portable.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/corpus_support.h"
#include "tools/corpus.h"

namespace {

using qxtest::ReadFile;

using qxtest::Occurrences;

class ReportTest : public corpus_test::CorpusFolderTest {
 protected:
  ReportTest() : CorpusFolderTest("qxcorpus-report") {}
  void SetUp() override {
    CorpusFolderTest::SetUp();
    if (HasFatalFailure()) return;
    data_ = std::string(QX_TEST_DATA) + "/report";
    ham_ = data_ + "/ham";
    spam_ = data_ + "/spam";
  }
  // Loads the fixture's dictionary and scores both folders in every mode.
  void Compute(const std::string& dictionary) {
    testing::internal::CaptureStdout();
    LoadDictionary(&gDictionary, dictionary.c_str());
    ASSERT_TRUE(ComputeReport(&gDictionary, ham_.c_str(), spam_.c_str(), &figures_));
    testing::internal::GetCapturedStdout();
  }
  void SetDword(const char* name, uint32_t value) {
    ASSERT_EQ(WriteRegistryDword(QX_HKEY_LOCAL_MACHINE, QX_MAIN_KEY, name, value), 1);
  }

  std::string data_, ham_, spam_;
  ReportFigures figures_;
};

TEST_F(ReportTest, WholePercentageCutsDownAndStaysWithinTheTable) {
  const struct {
    double percentage;
    int whole;
  } cases[] = {{-5.0, 0}, {std::nan(""), 0}, {0.0, 0},    {39.999999, 39},
               {40.0, 40}, {99.99, 99},      {100.0, 100}, {250.0, 100}};
  for (const auto& c : cases) EXPECT_EQ(WholePercentage(c.percentage), c.whole) << c.percentage;
}

TEST_F(ReportTest, SharesCountTheMessagesAtOrAboveEachThresholdInEveryMode) {
  gSettings.calculationMode = 7;
  Compute(data_ + "/dictionary.txt");
  EXPECT_EQ(gSettings.calculationMode, 7);  // put back after the report
  const struct {
    int threshold;
    long spam, ham;
  } cases[] = {{0, 3, 4},  {1, 3, 2},  {40, 3, 2}, {41, 2, 1},
               {90, 2, 1}, {99, 2, 1}, {100, 0, 0}};
  for (int mode = 0; mode < QX_REPORT_MODES; mode++) {
    EXPECT_EQ(figures_.ham[mode].classified, 4) << mode;
    EXPECT_EQ(figures_.spam[mode].classified, 3) << mode;
    for (const auto& c : cases) {
      EXPECT_EQ(ScoresAtOrAbove(&figures_.spam[mode], c.threshold), c.spam)
          << "mode " << mode << " threshold " << c.threshold;
      EXPECT_EQ(ScoresAtOrAbove(&figures_.ham[mode], c.threshold), c.ham)
          << "mode " << mode << " threshold " << c.threshold;
    }
    EXPECT_EQ(figures_.ham[mode].buckets[0], 2);
    EXPECT_EQ(figures_.ham[mode].buckets[4], 1);
    EXPECT_EQ(figures_.ham[mode].buckets[9], 1);
  }
  // The summary prints the same figures.
  testing::internal::CaptureStdout();
  MilterThresholds none = {0, 0};
  PrintReportSummary(&figures_, &none);
  std::string summary = testing::internal::GetCapturedStdout();
  EXPECT_NE(summary.find("\n2     90         66.7% (2 of 3)         25.0% (1 of 4)\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("Bayesian Milter Reject Percentage is not set"), std::string::npos);
}

TEST_F(ReportTest, EachModeCountsWhatVerifyCountsInThatMode) {
  ham_ = std::string(QX_TEST_DATA) + "/../../samples/inbox";
  Compute(std::string(QX_TEST_DATA) + "/../../samples/dictionary.txt");
  for (int mode = 0; mode < QX_REPORT_MODES; mode++) {
    SetDword("Bayesian Calculation Mode", (uint32_t)mode);
    testing::internal::CaptureStdout();
    int verified = VerifyDictionary(&gDictionary, ham_.c_str());
    testing::internal::GetCapturedStdout();
    long buckets[QX_PERCENTILE_BUCKETS];
    LastVerifyBuckets(buckets);
    EXPECT_EQ(verified, figures_.ham[mode].classified) << mode;
    for (int i = 0; i < QX_PERCENTILE_BUCKETS; i++) {
      EXPECT_EQ(buckets[i], figures_.ham[mode].buckets[i]) << "mode " << mode << " bucket " << i;
    }
  }
}

TEST_F(ReportTest, MilterThresholdsAreReadAsTheMilterReadsThem) {
  MilterThresholds thresholds;
  char label[160];
  ReadMilterThresholds(&thresholds);
  EXPECT_EQ(thresholds.reject, 0u);
  EXPECT_EQ(thresholds.quarantine, 0u);
  EXPECT_EQ(PlotMarker(&thresholds, label, sizeof label), 90);
  EXPECT_STREQ(label, "90 (no reject percentage set)");
  SetDword("Bayesian Milter Reject Percentage", 97);
  SetDword("Bayesian Milter Quarantine Percentage", 80);
  ReadMilterThresholds(&thresholds);
  EXPECT_EQ(thresholds.reject, 97u);
  EXPECT_EQ(thresholds.quarantine, 80u);
  EXPECT_EQ(PlotMarker(&thresholds, label, sizeof label), 97);
  EXPECT_STREQ(label, "reject at 97");
  // Above 100 no message reaches it: the plot keeps its default line.
  SetDword("Bayesian Milter Reject Percentage", 250);
  ReadMilterThresholds(&thresholds);
  EXPECT_EQ(PlotMarker(&thresholds, label, sizeof label), 90);
}

TEST_F(ReportTest, PageHoldsTwoHistogramsACurveAndATablePerModeAndNothingOutside) {
  Compute(data_ + "/dictionary.txt");
  const std::string page = folder_ + "/report.html";
  MilterThresholds thresholds = {95, 41};
  ASSERT_EQ(WriteReportPage(page.c_str(), &figures_, &thresholds, "dict<&>.txt", ham_.c_str(),
                            spam_.c_str()),
            1);
  std::string html = QxTextAsRead(ReadFile(page));
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
  for (int mode = 0; mode < QX_REPORT_MODES; mode++) {
    for (const char* id : {"\"mode-%d\"", "\"mode-%d-curve\"", "\"mode-%d-table\""}) {
      char word[32];
      snprintf(word, sizeof word, id, mode);
      EXPECT_EQ(Occurrences(html, std::string("id=") + word), 1u) << word;
    }
  }
  EXPECT_EQ(Occurrences(html, "<svg "), 9u);
  EXPECT_EQ(Occurrences(html, "class=\"histogram\""), 6u);
  EXPECT_EQ(Occurrences(html, "class=\"bar\""), 60u);
  EXPECT_EQ(Occurrences(html, "<path class=\"spam-caught\""), 3u);
  EXPECT_EQ(Occurrences(html, "<path class=\"ham-flagged\""), 3u);
  // 101 thresholds per mode, and the curve through the same figures: at 41
  // (x 70 + 41 * 6) ham is at 25 % (y 340 - 75), spam at 66.7 % (y 340 - 200).
  EXPECT_EQ(Occurrences(html, "<tr><th>"), 3u * (1u + 101u - 2u));  // a head row each
  EXPECT_EQ(Occurrences(html, "<tr><th>41</th>"), 0u);
  EXPECT_EQ(Occurrences(html, "<tr class=\"quarantine\"><th>41</th><td>66.7% (2)</td>"
                              "<td>25.0% (1)</td>"),
            3u);
  EXPECT_EQ(Occurrences(html, "<tr class=\"reject\"><th>95</th><td>66.7% (2)</td>"), 3u);
  EXPECT_EQ(Occurrences(html, "<tr><th>40</th><td>100.0% (3)</td><td>50.0% (2)</td>"), 3u);
  EXPECT_EQ(Occurrences(html, " L316 265"), 3u);
  EXPECT_EQ(Occurrences(html, " L316 140"), 3u);
  EXPECT_EQ(Occurrences(html, "class=\"marker reject\" x1=\"640\""), 3u);
  EXPECT_EQ(Occurrences(html, "class=\"marker quarantine\" x1=\"316\""), 3u);
  EXPECT_NE(html.find("Bayesian Milter Reject Percentage is 95"), std::string::npos);
  EXPECT_NE(html.find("dict&lt;&amp;&gt;.txt"), std::string::npos);
  // Self-contained: no script, no source or link to fetch, no address but the
  // SVG namespace.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("src="), std::string::npos);
  EXPECT_EQ(html.find("url("), std::string::npos);
  EXPECT_EQ(Occurrences(html, "http"), Occurrences(html, "xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_EQ(Occurrences(html, "href=\"#mode-"), Occurrences(html, "href="));
  if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
    std::string check = "xmllint --noout '" + page + "' 2>'" + folder_ + "/xmllint.txt'";
    EXPECT_EQ(std::system(check.c_str()), 0) << ReadFile(folder_ + "/xmllint.txt");
  }

  // Not set, or set beyond reach: said on the page, and nothing marked.
  thresholds = {0, 250};
  ASSERT_EQ(WriteReportPage(page.c_str(), &figures_, &thresholds, "d", ham_.c_str(),
                            spam_.c_str()),
            1);
  html = QxTextAsRead(ReadFile(page));
  EXPECT_NE(html.find("Bayesian Milter Reject Percentage is not set"), std::string::npos);
  EXPECT_NE(html.find("Bayesian Milter Quarantine Percentage is 250, above 100"),
            std::string::npos);
  EXPECT_EQ(html.find("class=\"marker reject"), std::string::npos);
  EXPECT_EQ(html.find("class=\"marker quarantine"), std::string::npos);
  EXPECT_EQ(html.find("<tr class="), std::string::npos);

  // A page that cannot be written leaves nothing behind.
  const std::string absent = folder_ + "/absent/report.html";
  EXPECT_EQ(WriteReportPage(absent.c_str(), &figures_, &thresholds, "d", ham_.c_str(),
                            spam_.c_str()),
            0);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/absent"));
}

}  // namespace

// tools/report.cpp: the threshold report, to choose a threshold by looking.
// Both folders are scored in each calculation mode through ScoreFolder, the
// path verify takes, so the figures are the percentages the filter answers;
// a message counts at threshold T when its percentage is T or more, as
// qxmilter decides. The page is one file with its style and pictures inline
// and nothing to fetch (no script, no outside address); it is replaced whole
// or not at all, and only integers are formatted, so it reads the same in
// every locale.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"
#include "platform/files.h"
#include "tools/corpus.h"
#include "tools/corpus_internal.h"

namespace {

// Indexed by calculation mode and printed in each section's heading. The names go into the page
// unescaped, so they must stay free of markup characters. A further mode needs its name here and
// its own case in ModeIndex.
const char* const kModeNames[QX_REPORT_MODES] = {
    "the extremes", "the most frequent tokens", "the weighted mode"};

// The mode a "Bayesian Calculation Mode" value selects: 0 and 1 are their
// own, any other value is the weighted mode.
int ModeIndex(int32_t value) { return value == 0 ? 0 : (value == 1 ? 1 : 2); }

// "97.3%": count of total in tenths of a per cent, rounded; "-" for none.
void FormatShare(long count, long total, char* out, size_t size) {
  // An empty folder has no share, and the division below would be by zero.
  if (total <= 0) {
    snprintf(out, size, "-");
    return;
  }
  // Adding half the divisor before an integer division rounds to the nearest tenth, halves upward:
  // 2 of 3 gives (4000 + 3) / 6 = 667, printed as 66.7%. The product is taken in long long because
  // long has only 32 bits on some platforms. Printing the two parts as integers keeps the decimal
  // point a full stop in every locale.
  long long tenths = ((long long)count * 2000 + total) / (2LL * total);
  snprintf(out, size, "%lld.%lld%%", tenths / 10, tenths % 10);
}

// Tenths of a per cent, for the curves' coordinates.
long ShareTenths(long count, long total) {
  // A folder without classified messages draws its curve flat along the axis, where FormatShare
  // prints a dash. Otherwise the rounding is that of FormatShare, so curve and table agree.
  if (total <= 0) return 0;
  return (long)(((long long)count * 2000 + total) / (2LL * total));
}

// 0 means off, and above 100 no message can reach the threshold. A negative setting, cast to
// unsigned, becomes a huge number and is refused here too: -1 arrives as 4294967295.
bool ThresholdSet(uint32_t value) { return value >= 1 && value <= 100; }

// The page's writer: one failed write marks the whole page failed.
struct Page {
  // Borrowed from the QxReplaceFile that WriteReportPage opened; whoever holds a Page must not
  // close it.
  FILE* out;
  // Once set, it is not cleared. Emit sets it, and so does WriteModeSection when a histogram
  // fails; WriteReportPage looks at it once, at the end, to choose between commit and abort.
  bool bad;
};

#if defined(__GNUC__)
// Lets the compiler check the arguments against the format as it does for printf: the format is
// parameter 2 and the values start at parameter 3. Other compilers skip the check.
__attribute__((format(printf, 2, 3)))
#endif
void Emit(Page* page, const char* format, ...) {
  // After a failure nothing more is written, so callers can emit a whole page without testing each
  // call.
  if (page->bad) return;
  va_list arguments;
  va_start(arguments, format);
  if (vfprintf(page->out, format, arguments) < 0) page->bad = true;
  va_end(arguments);
}

// The words a setting's state is told in on the page and in the summary.
void DescribeThreshold(const char* name, uint32_t value, const char* action, char* out,
                       size_t size) {
  // The three cases follow ThresholdSet: off at 0, out of reach above 100, in force between. The
  // action is a verb in the third person ("refuses", "holds") that must read well both before "no
  // message" and before "a message". WriteReportPage puts the result into the page unescaped, so
  // name and action must hold no markup characters.
  if (value == 0) {
    snprintf(out, size, "%s is not set: qxmilter %s no message", name, action);
  } else if (value > 100) {
    snprintf(out, size, "%s is %lu, above 100: qxmilter %s no message", name,
             (unsigned long)value, action);
  } else {
    snprintf(out, size, "%s is %lu: qxmilter %s a message at or above it", name,
             (unsigned long)value, action);
  }
}

// Emit receives this as a %s argument, not as the format, so the per cent signs in the rules are
// printed as they stand. The selectors depend on the class names written by the functions below;
// renaming one means changing both places.
const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em auto;max-width:84em;padding:0 1em;color:#222}\n"
    "h1{font-size:1.6em}h2{font-size:1.3em;border-top:1px solid #ccc;padding-top:.8em}\n"
    "p.note{color:#444;max-width:60em}\n"
    ".settings li{margin:.2em 0}\n"
    ".pictures,.choose{display:flex;flex-wrap:wrap;gap:1em;align-items:flex-start;"
    "margin-bottom:1em}\n"
    ".pictures svg{flex:1 1 30em;max-width:100%;height:auto;border:1px solid #ddd}\n"
    ".choose svg{flex:1 1 28em;max-width:46em;height:auto;border:1px solid #ddd}\n"
    ".table-box{flex:0 1 auto;max-height:30em;overflow-y:auto;border:1px solid #ddd}\n"
    "table.shares{border-collapse:collapse;font-variant-numeric:tabular-nums}\n"
    "table.shares th,table.shares td{padding:.15em .8em;text-align:right}\n"
    "table.shares thead th{position:sticky;top:0;background:#eee}\n"
    "table.shares tr.reject td{background:#f6d5d5;font-weight:bold}\n"
    "table.shares tr.quarantine td{background:#f6ecc8;font-weight:bold}\n"
    "table.shares td.what{text-align:left;color:#555}\n";

// Draws both shares against the threshold as one inline SVG. The grid goes first, then curves,
// threshold lines and legend, because SVG paints later elements over earlier ones.
void WriteCurve(Page* page, int mode, const FolderScores* ham, const FolderScores* spam,
                const MilterThresholds* thresholds) {
  const int width = 720, height = 420;
  const int left = 70, top = 40, plotWidth = 600, plotHeight = 300;
  // 600 / 100 gives 6 pixels for each point, without remainder. A plot width that is no multiple
  // of 100 would be cut down here, and the curves would end short of the horizontal grid lines.
  const int step = plotWidth / (QX_THRESHOLD_COUNT - 1);
  Emit(page,
       "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"curve\" id=\"mode-%d-curve\" "
       "width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" font-family=\"sans-serif\">\n",
       mode, width, height, width, height);
  Emit(page, "<title>Mode %d: spam caught and ham flagged at each threshold</title>\n", mode);
  Emit(page, "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width,
       height);
  Emit(page,
       "<text x=\"%d\" y=\"24\" font-size=\"16\" text-anchor=\"middle\">Mode %d: share at or "
       "above each threshold</text>\n",
       width / 2, mode);
  // Grid: every 25 % up, every 10 points across.
  for (int share = 0; share <= 100; share += 25) {
    // SVG's y grows downward, so heights are subtracted from the bottom edge: a share of 25 lies
    // at 340 - 75 = 265.
    int y = top + plotHeight - share * plotHeight / 100;
    Emit(page,
         "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\"/>\n"
         "<text x=\"%d\" y=\"%d\" font-size=\"12\" text-anchor=\"end\">%d%%</text>\n",
         left, y, left + plotWidth, y, share == 0 ? "#333333" : "#e4e4e4", left - 6, y + 4,
         share);
  }
  for (int threshold = 0; threshold <= 100; threshold += 10) {
    int x = left + threshold * step;
    Emit(page,
         "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\"/>\n"
         "<text x=\"%d\" y=\"%d\" font-size=\"12\" text-anchor=\"middle\">%d</text>\n",
         x, top, x, top + plotHeight, threshold == 0 ? "#333333" : "#e4e4e4", x,
         top + plotHeight + 18, threshold);
  }
  Emit(page,
       "<text x=\"%d\" y=\"%d\" font-size=\"13\" text-anchor=\"middle\">threshold (a message "
       "counts when its spam percentage is at or above it)</text>\n",
       left + plotWidth / 2, top + plotHeight + 40);
  Emit(page,
       "<text class=\"y-label\" x=\"%d\" y=\"%d\" font-size=\"13\" text-anchor=\"middle\" "
       "transform=\"rotate(-90 %d %d)\">share of the folder's messages</text>\n",
       left - 48, top + plotHeight / 2, left - 48, top + plotHeight / 2);
  // The two curves.
  const FolderScores* sets[2] = {spam, ham};
  // The three arrays run in parallel, spam first. The legend below relies on the same order when
  // it picks colours[c] and its wording.
  const char* classes[2] = {"spam-caught", "ham-flagged"};
  const char* colours[2] = {"#c0392b", "#27864a"};
  for (int c = 0; c < 2; c++) {
    Emit(page, "<path class=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\" d=\"",
         classes[c], colours[c]);
    // Each round adds one point to the path's d attribute, which was left open above and is closed
    // after the loop. The first point moves the pen with M, the others draw with L. The curve can
    // only fall or stay level from left to right, since a higher threshold counts no more messages
    // than a lower one.
    for (int threshold = 0; threshold < QX_THRESHOLD_COUNT; threshold++) {
      long tenths = ShareTenths(ScoresAtOrAbove(sets[c], threshold), sets[c]->classified);
      int x = left + threshold * step;
      // Scales 0 to 1000 tenths onto 300 pixels: 97.3% is 973, giving 291 pixels and y = 340 - 291
      // = 49.
      int y = top + plotHeight - (int)(tenths * plotHeight / 1000);
      Emit(page, "%s%d %d", threshold == 0 ? "M" : " L", x, y);
    }
    Emit(page, "\"/>\n");
  }
  // The milter's thresholds.
  const uint32_t values[2] = {thresholds->reject, thresholds->quarantine};
  const char* kinds[2] = {"reject", "quarantine"};
  for (int k = 0; k < 2; k++) {
    if (!ThresholdSet(values[k])) continue;
    int x = left + (int)values[k] * step;
    // From 50 upward the caption ends left of its line, below 50 it starts right of it, so it
    // stays within the picture at both ends. The 16 * k in its height puts the quarantine caption
    // one row lower, so the two don't overlap even at equal thresholds.
    bool before = values[k] >= 50;
    Emit(page,
         "<line class=\"marker %s\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" "
         "stroke-width=\"2\" stroke-dasharray=\"6 4\"/>\n"
         "<text class=\"marker-label\" x=\"%d\" y=\"%d\" font-size=\"12\" text-anchor=\"%s\" "
         "fill=\"%s\">%s %lu</text>\n",
         kinds[k], x, top, x, top + plotHeight, k == 0 ? "#7a1010" : "#9a7000",
         before ? x - 4 : x + 4, top + 14 + 16 * k, before ? "end" : "start",
         k == 0 ? "#7a1010" : "#9a7000", kinds[k], (unsigned long)values[k]);
  }
  // Legend.
  for (int c = 0; c < 2; c++) {
    int y = height - 22;
    int x = left + 40 + 260 * c;
    Emit(page,
         "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"3\"/>\n"
         "<text x=\"%d\" y=\"%d\" font-size=\"13\">%s</text>\n",
         x, y - 4, x + 30, y - 4, colours[c], x + 36, y,
         c == 0 ? "spam caught (higher is better)" : "ham flagged (lower is better)");
  }
  Emit(page, "</svg>\n");
}

void WriteTable(Page* page, int mode, const FolderScores* ham, const FolderScores* spam,
                const MilterThresholds* thresholds) {
  Emit(page,
       "<div class=\"table-box\"><table class=\"shares\" id=\"mode-%d-table\">\n"
       "<thead><tr><th>threshold</th><th>spam caught</th><th>ham flagged</th>"
       "<th></th></tr></thead>\n<tbody>\n",
       mode);
  // One row for each threshold from 0 to 100, with the same counts the curve is drawn from.
  for (int threshold = 0; threshold < QX_THRESHOLD_COUNT; threshold++) {
    long caught = ScoresAtOrAbove(spam, threshold);
    long flagged = ScoresAtOrAbove(ham, threshold);
    char spamShare[32], hamShare[32];
    FormatShare(caught, spam->classified, spamShare, sizeof spamShare);
    FormatShare(flagged, ham->classified, hamShare, sizeof hamShare);
    const char* rowClass = "";
    const char* what = "";
    // Reject is tested first, so a row where both thresholds meet is marked as reject only.
    // ThresholdSet keeps a setting of 0, which means off, from marking row 0.
    if (ThresholdSet(thresholds->reject) && (uint32_t)threshold == thresholds->reject) {
      rowClass = " class=\"reject\"";
      what = "reject percentage";
    } else if (ThresholdSet(thresholds->quarantine) &&
               (uint32_t)threshold == thresholds->quarantine) {
      rowClass = " class=\"quarantine\"";
      what = "quarantine percentage";
    } else if (threshold == 0) {
      what = "all (0 is off in qxmilter)";
    }
    Emit(page,
         "<tr%s><th>%d</th><td>%s (%ld)</td><td>%s (%ld)</td><td class=\"what\">%s</td></tr>\n",
         rowClass, threshold, spamShare, caught, hamShare, flagged, what);
  }
  Emit(page, "</tbody></table></div>\n");
}

void WriteModeSection(Page* page, int mode, const ReportFigures* figures,
                      const MilterThresholds* thresholds, const char* hamName,
                      const char* spamName) {
  const FolderScores* ham = &figures->ham[mode];
  const FolderScores* spam = &figures->spam[mode];
  // The section's id is the target of the mode links that WriteReportPage puts at the top of the
  // page. ModeIndex folds the raw setting first, so a value such as 7 still marks mode 2 as the
  // one in use.
  Emit(page, "<section class=\"mode\" id=\"mode-%d\">\n<h2>Calculation mode %d: %s%s</h2>\n",
       mode, mode, kModeNames[mode],
       ModeIndex(figures->modeSet) == mode ? " (the mode the filter is set to)" : "");
  Emit(page, "<p class=\"note\">%ld ham and %ld spam messages classified", ham->classified,
       spam->classified);
  // The sentence begun above is left open, so this clause can be added before the full stop that
  // follows.
  if (ham->unclassified + spam->unclassified > 0) {
    Emit(page, "; %ld could not be classified and are not counted",
         ham->unclassified + spam->unclassified);
  }
  Emit(page, ".</p>\n<div class=\"pictures\">\n");
  char marker[160];
  int at = PlotMarker(thresholds, marker, sizeof marker);
  // The titles stay plain text here because WriteHistogramSvg escapes them; escaping them now
  // would show the entities themselves to the reader.
  std::string hamTitle = std::string("Ham: spam percentages of ") + hamName;
  std::string spamTitle = std::string("Spam: spam percentages of ") + spamName;
  // The histogram writes straight to the stream and not through Emit, so the failure flag has to
  // be tested before and set after by hand.
  if (!page->bad && !WriteHistogramSvg(page->out, ham->buckets, hamTitle.c_str(), at, marker))
    page->bad = true;
  if (!page->bad && !WriteHistogramSvg(page->out, spam->buckets, spamTitle.c_str(), at, marker))
    page->bad = true;
  Emit(page, "</div>\n<div class=\"choose\">\n");
  WriteCurve(page, mode, ham, spam, thresholds);
  WriteTable(page, mode, ham, spam, thresholds);
  Emit(page, "</div>\n</section>\n");
}

// The last name of a folder path, for titles.
std::string LastName(const char* folder) {
  // Trailing separators go first, or "/data/ham/" would have nothing after its last separator;
  // with them gone it yields "ham". At least one character is kept, so "/" stays "/".
  std::string name(folder);
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  size_t cut = name.find_last_of("/\\");
  // Without the size test a name that is only a separator would be cut to an empty title.
  if (cut != std::string::npos && cut + 1 < name.size()) name = name.substr(cut + 1);
  return name;
}

}  // namespace

void ReadMilterThresholds(MilterThresholds* thresholds) {
  // Both fields start at 0, so a setting that can't be read counts as off.
  int32_t value = 0;
  thresholds->reject = 0;
  thresholds->quarantine = 0;
  if (ReadRegistryDword(QX_MAIN_KEY, "Bayesian Milter Reject Percentage", &value))
    thresholds->reject = (uint32_t)value;
  // Cleared again so that nothing of the reject value remains for the second read.
  value = 0;
  if (ReadRegistryDword(QX_MAIN_KEY, "Bayesian Milter Quarantine Percentage", &value))
    thresholds->quarantine = (uint32_t)value;
}

int PlotMarker(const MilterThresholds* thresholds, char* label, size_t size) {
  // Only the reject threshold can move the line; a quarantine threshold has no influence on it.
  // WriteHistogramSvg escapes the label, so it is plain text.
  if (ThresholdSet(thresholds->reject)) {
    snprintf(label, size, "reject at %lu", (unsigned long)thresholds->reject);
    return (int)thresholds->reject;
  }
  snprintf(label, size, "90 (no reject percentage set)");
  return 90;
}

bool ComputeReport(TokenDictionary* dictionary, const char* hamFolder, const char* spamFolder,
                   ReportFigures* figures) {
  // If a folder fails, the modes not reached read as empty rather than as leftover memory.
  memset(figures, 0, sizeof(*figures));
  int32_t set = 2;
  // A failed read counts as 2, the weighted mode, whatever the call left in the variable. The
  // setting is read afresh because the loop below overwrites the one in gSettings.
  if (ReadRegistryDword(QX_MAIN_KEY, "Bayesian Calculation Mode", &set) == 0) set = 2;
  figures->modeSet = set;
  // ScoreFolder takes its mode from the global gSettings, so each round has to change it. Until it
  // is put back, any other reader of gSettings sees the temporary mode. The loop ends through ok
  // rather than by returning, so the restore below is reached after a failure too; an early return
  // added here would leave the wrong mode behind.
  int32_t kept = gSettings.calculationMode;
  bool ok = true;
  for (int mode = 0; mode < QX_REPORT_MODES && ok; mode++) {
    gSettings.calculationMode = mode;
    // A folder with no messages gives 0 and is accepted; only a negative result stops the run.
    // When the ham folder fails, the spam folder isn't scored.
    ok = ScoreFolder(dictionary, hamFolder, false, &figures->ham[mode]) >= 0 &&
         ScoreFolder(dictionary, spamFolder, false, &figures->spam[mode]) >= 0;
    if (ok) {
      printf("Mode %d: %ld ham and %ld spam messages classified\n", mode,
             figures->ham[mode].classified, figures->spam[mode].classified);
    }
  }
  gSettings.calculationMode = kept;
  return ok;
}

void PrintReportSummary(const ReportFigures* figures, const MilterThresholds* thresholds) {
  int extra[2];
  int extras = 0;
  // Gathers the thresholds in force, at most two; a quarantine threshold equal to the reject
  // threshold is left out so that its row isn't printed twice.
  if (ThresholdSet(thresholds->reject)) extra[extras++] = (int)thresholds->reject;
  if (ThresholdSet(thresholds->quarantine) && thresholds->quarantine != thresholds->reject)
    extra[extras++] = (int)thresholds->quarantine;
  printf("Spam caught and ham flagged (a message counts when its spam percentage is at or "
         "above the threshold):\n");
  printf("%-5s %-10s %-22s %s\n", "mode", "threshold", "spam caught", "ham flagged");
  for (int mode = 0; mode < QX_REPORT_MODES; mode++) {
    // Room for 50, 90 and both extras. With reject at 90 and quarantine at 70 the rows are 50, 90
    // and 70: 90 is already there, and extras follow in the order found, unsorted.
    int shown[4] = {50, 90, 0, 0};
    int count = 2;
    for (int e = 0; e < extras; e++) {
      if (extra[e] != 50 && extra[e] != 90) shown[count++] = extra[e];
    }
    for (int s = 0; s < count; s++) {
      const FolderScores* ham = &figures->ham[mode];
      const FolderScores* spam = &figures->spam[mode];
      long caught = ScoresAtOrAbove(spam, shown[s]);
      long flagged = ScoresAtOrAbove(ham, shown[s]);
      char spamShare[32], hamShare[32], spamText[80], hamText[80];
      FormatShare(caught, spam->classified, spamShare, sizeof spamShare);
      FormatShare(flagged, ham->classified, hamShare, sizeof hamShare);
      // Share and counts are joined into one string first so that the %-22s below can pad them as
      // a single column. The widths there must match those of the heading line.
      snprintf(spamText, sizeof spamText, "%s (%ld of %ld)", spamShare, caught,
               spam->classified);
      snprintf(hamText, sizeof hamText, "%s (%ld of %ld)", hamShare, flagged, ham->classified);
      const char* mark = "";
      // No ThresholdSet is needed here: the values shown are 1 to 100, so an unset 0 or an
      // excessive setting can't match.
      if ((uint32_t)shown[s] == thresholds->reject) mark = " reject";
      else if ((uint32_t)shown[s] == thresholds->quarantine) mark = " quarantine";
      printf("%-5d %-10d %-22s %s%s\n", mode, shown[s], spamText, hamText, mark);
    }
  }
  char line[200];
  DescribeThreshold("Bayesian Milter Reject Percentage", thresholds->reject, "refuses", line,
                    sizeof line);
  printf("%s\n", line);
  DescribeThreshold("Bayesian Milter Quarantine Percentage", thresholds->quarantine, "holds",
                    line, sizeof line);
  printf("%s\n", line);
}

int WriteReportPage(const char* path, const ReportFigures* figures,
                    const MilterThresholds* thresholds, const char* dictionaryPath,
                    const char* hamFolder, const char* spamFolder) {
  QxReplaceFile file;
  // From here on the replacement is open, and each way out must go through QxReplaceAbort or
  // QxReplaceCommit. A new return in between would have to abort first.
  if (!QxReplaceBegin(&file, path, true)) return 0;
  Page page = {file.stream, false};
  // The longest escape takes six bytes for one character, so each buffer holds any text of up to
  // 1,099 characters whole; EscapeMarkupText cuts longer ones.
  char dictionaryText[6 * 1100], hamText[6 * 1100], spamText[6 * 1100];
  EscapeMarkupText(dictionaryPath, dictionaryText, sizeof dictionaryText);
  EscapeMarkupText(hamFolder, hamText, sizeof hamText);
  EscapeMarkupText(spamFolder, spamText, sizeof spamText);
  Emit(&page,
       "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
       "<title>qxbayes threshold report</title>\n<style>\n%s</style>\n</head>\n<body>\n",
       kStyle);
  Emit(&page, "<h1>Choosing a threshold</h1>\n");
  // The message totals are those of mode 0; each section gives the counts of its own mode.
  Emit(&page,
       "<p>Dictionary <code>%s</code>, ham folder <code>%s</code> (%ld messages), spam "
       "folder <code>%s</code> (%ld messages).</p>\n",
       dictionaryText, hamText, figures->ham[0].classified, spamText,
       figures->spam[0].classified);
  Emit(&page, "<ul class=\"settings\" id=\"milter-settings\">\n");
  char line[200];
  DescribeThreshold("Bayesian Milter Reject Percentage", thresholds->reject, "refuses", line,
                    sizeof line);
  Emit(&page, "<li class=\"reject\">%s</li>\n", line);
  DescribeThreshold("Bayesian Milter Quarantine Percentage", thresholds->quarantine, "holds",
                    line, sizeof line);
  Emit(&page, "<li class=\"quarantine\">%s</li>\n</ul>\n", line);
  Emit(&page,
       "<p class=\"note\">A message counts at a threshold when its spam percentage is at or "
       "above it, as qxmilter decides. <b>Spam caught</b> is the share of the spam folder "
       "at or above the threshold, <b>ham flagged</b> the share of the ham folder: choose "
       "the threshold where spam caught is high enough and ham flagged low enough. The "
       "histograms count messages in ten-point buckets (the \"Percentile\" lines of "
       "<code>qxcorpus verify</code>); their dashed line is the reject percentage, or 90 "
       "when none is set.</p>\n");
  Emit(&page, "<p>");
  for (int mode = 0; mode < QX_REPORT_MODES; mode++) {
    Emit(&page, "%s<a href=\"#mode-%d\">mode %d</a>", mode == 0 ? "Modes: " : ", ", mode, mode);
  }
  Emit(&page, "</p>\n");
  // Kept in local strings because the loop passes on their c_str() pointers, which must stay valid
  // through all sections.
  std::string hamName = LastName(hamFolder), spamName = LastName(spamFolder);
  for (int mode = 0; mode < QX_REPORT_MODES; mode++) {
    WriteModeSection(&page, mode, figures, thresholds, hamName.c_str(), spamName.c_str());
  }
  Emit(&page, "</body>\n</html>\n");
  // The only check for failed writes. After a failure the calls above still run but Emit adds
  // nothing, and the unfinished page is dropped instead of committed. A failing commit also gives
  // 0.
  if (page.bad) {
    QxReplaceAbort(&file);
    return 0;
  }
  return QxReplaceCommit(&file) ? 1 : 0;
}

// tools/corpus.h: building, extending, cleansing and verifying a dictionary
// from folders of sample messages. Spam and ham are learned interleaved in
// proportion to the folders' sizes; folders are listed in sorted order so two
// runs over the same folders give the same dictionary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dictionary/dictionary.h"

int BuildDictionary(const char* spamFolder, const char* hamFolder, const char* path);
int ExtendDictionary(const char* spamFolder, const char* hamFolder, const char* path);
int CleanseDictionaryFile(const char* path);
int VerifyDictionary(TokenDictionary* dictionary, const char* folder);
int LearnFolders(TokenDictionary* dictionary, const char* spamFolder, const char* hamFolder);
int CountFolderFiles(const char* folder);
int ResetDictionary(TokenDictionary* dictionary);
int ListDictionary(TokenDictionary* dictionary);
// Percentile buckets of the last VerifyDictionary run (for the plot).
void LastVerifyBuckets(long buckets[10]);

#define QX_PERCENTILE_BUCKETS 10

// Bucket of a spam percentage: ten points each, 100 (and above) in the last,
// below 0 in the first; always 0 to 9.
int PercentileBucket(double percentage);
// Reads a percentage as "%f" writes it in the C locale; false when it holds
// no number or an infinite or undefined one.
bool ParsePercentage(const char* text, double* value);
// Writes the ten buckets as an SVG bar chart (replacing path whole), with a
// dashed line at the whole percentage marker (none outside 0..100) named by
// markerLabel; 1 when written, 0 when the file could not be written.
int WriteHistogramPlot(const char* path, const long buckets[10], const char* title, int marker,
                       const char* markerLabel);

// Thresholds 0 to 100: a message counts at threshold T when its spam
// percentage is T or more, as qxmilter decides.
#define QX_THRESHOLD_COUNT 101

// One run over a folder: the ten buckets, and the number of messages at
// each whole percentage (the percentage cut down, 0 to 100), from which the
// count at or above any whole threshold follows in one pass.
struct FolderScores {
  long buckets[QX_PERCENTILE_BUCKETS];
  long atPercentage[QX_THRESHOLD_COUNT];
  long classified;
  long unclassified;
};

// A spam percentage cut down to a whole number, 0 to 100 (below 0 and
// undefined give 0).
int WholePercentage(double percentage);
// Classifies every message of folder in the calculation mode of gSettings,
// from a fresh phrase state, printing "NAME: " per file when printNames is
// set (as verify does); the number classified, or -1 when the folder cannot
// be opened.
int ScoreFolder(TokenDictionary* dictionary, const char* folder, bool printNames,
                FolderScores* scores);
// Messages of scores at or above a whole threshold.
long ScoresAtOrAbove(const FolderScores* scores, int threshold);

// The milter's two thresholds, read as qxmilter reads them (any value of at
// most four bytes under the filter's key); 0 when not set, which qxmilter
// takes as off.
struct MilterThresholds {
  uint32_t reject;      // "Bayesian Milter Reject Percentage"
  uint32_t quarantine;  // "Bayesian Milter Quarantine Percentage"
};
void ReadMilterThresholds(MilterThresholds* thresholds);
// The line the histogram plots mark: the reject threshold when it is set
// (1 to 100), otherwise 90; label gets the line's caption.
int PlotMarker(const MilterThresholds* thresholds, char* label, size_t size);

// The figures of the threshold report: each calculation mode (0, 1, 2) over
// the ham folder and the spam folder.
#define QX_REPORT_MODES 3
struct ReportFigures {
  FolderScores ham[QX_REPORT_MODES];
  FolderScores spam[QX_REPORT_MODES];
  int32_t modeSet;  // "Bayesian Calculation Mode" as the filter reads it now
};
// Scores both folders in every mode; the mode setting is put back after.
// False when a folder cannot be opened.
bool ComputeReport(TokenDictionary* dictionary, const char* hamFolder, const char* spamFolder,
                   ReportFigures* figures);
// Prints spam caught and ham flagged at 50 and 90 (and at the milter's
// thresholds when set) for every mode.
void PrintReportSummary(const ReportFigures* figures, const MilterThresholds* thresholds);
// Writes the report page (replacing path whole): 1 when written, 0 when not.
int WriteReportPage(const char* path, const ReportFigures* figures,
                    const MilterThresholds* thresholds, const char* dictionaryPath,
                    const char* hamFolder, const char* spamFolder);

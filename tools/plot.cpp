// tools/plot.cpp: the verification histogram as an SVG bar chart.
// Ten bars, one per ten-point bucket of spam percentage, each with its count
// above it and its range below, the axes labelled, and a dashed line at the
// threshold an administrator set (or 90). Only integers are formatted, so the
// picture is the same in every locale; the file is replaced whole or not at
// all. The report page draws the same element inline.
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "tools/corpus.h"
#include "tools/corpus_internal.h"

void EscapeMarkupText(const char* text, char* out, size_t size) {
  if (size == 0) return;
  size_t used = 0;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; p++) {
    const char* piece = nullptr;
    char single[2] = {*p, '\0'};
    switch (*p) {
      case '&': piece = "&amp;"; break;
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      case '"': piece = "&quot;"; break;
      case '\'': piece = "&apos;"; break;
      default:
        // Bytes of 128 and above are not valid UTF-8 alone, and control
        // characters are not allowed in XML 1.0 text.
        if ((unsigned char)*p >= 0x80) single[0] = '?';
        else if ((unsigned char)*p < 0x20) single[0] = ' ';
        piece = single;
        break;
    }
    size_t length = strlen(piece);
    if (used + length + 1 > size) break;
    memcpy(out + used, piece, length);
    used += length;
  }
  out[used] = '\0';
}

bool WriteHistogramSvg(FILE* out, const long buckets[10], const char* title, int marker,
                       const char* markerLabel) {
  const int width = 720, height = 440;
  const int left = 70, top = 60, plotWidth = 630, plotHeight = 300;
  const int slot = plotWidth / QX_PERCENTILE_BUCKETS, barWidth = 45;
  long largest = 0, total = 0;
  for (int i = 0; i < QX_PERCENTILE_BUCKETS; i++) {
    long count = buckets[i] < 0 ? 0 : buckets[i];
    if (count > largest) largest = count;
    total += count;
  }
  char escaped[6 * 1024];
  char caption[6 * 256];
  EscapeMarkupText(title, escaped, sizeof(escaped));
  EscapeMarkupText(markerLabel, caption, sizeof(caption));

  int bad = 0;
  bad |= fprintf(out,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"histogram\" width=\"%d\" "
                 "height=\"%d\" viewBox=\"0 0 %d %d\" font-family=\"sans-serif\">\n",
                 width, height, width, height) < 0;
  bad |= fprintf(out, "<title>%s</title>\n", escaped) < 0;
  bad |= fprintf(out, "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n",
                 width, height) < 0;
  bad |= fprintf(out,
                 "<text x=\"%d\" y=\"28\" font-size=\"18\" text-anchor=\"middle\">%s</text>\n",
                 width / 2, escaped) < 0;
  bad |= fprintf(out,
                 "<text x=\"%d\" y=\"48\" font-size=\"13\" text-anchor=\"middle\" "
                 "fill=\"#555555\">%ld messages by spam percentage</text>\n",
                 width / 2, total) < 0;
  // Axes and their labels.
  bad |= fprintf(out,
                 "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#333333\"/>\n"
                 "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#333333\"/>\n",
                 left, top, left, top + plotHeight, left, top + plotHeight, left + plotWidth,
                 top + plotHeight) < 0;
  bad |= fprintf(out,
                 "<text x=\"%d\" y=\"%d\" font-size=\"12\" text-anchor=\"end\">%ld</text>\n"
                 "<text x=\"%d\" y=\"%d\" font-size=\"12\" text-anchor=\"end\">0</text>\n",
                 left - 6, top + 4, largest, left - 6, top + plotHeight + 4) < 0;
  bad |= fprintf(out,
                 "<text x=\"%d\" y=\"%d\" font-size=\"13\" text-anchor=\"middle\">"
                 "spam percentage</text>\n",
                 left + plotWidth / 2, top + plotHeight + 48) < 0;
  bad |= fprintf(out,
                 "<text class=\"y-label\" x=\"%d\" y=\"%d\" font-size=\"13\" "
                 "text-anchor=\"middle\" transform=\"rotate(-90 %d %d)\">messages</text>\n",
                 left - 40, top + plotHeight / 2, left - 40, top + plotHeight / 2) < 0;
  for (int i = 0; i < QX_PERCENTILE_BUCKETS && !bad; i++) {
    long count = buckets[i] < 0 ? 0 : buckets[i];
    int barHeight = largest > 0 ? (int)((count * (long long)plotHeight) / largest) : 0;
    if (count > 0 && barHeight < 1) barHeight = 1;
    int x = left + i * slot + (slot - barWidth) / 2;
    int y = top + plotHeight - barHeight;
    // Green for the hammy end, red for the spammy end.
    int red = 40 + i * 21, green = 170 - i * 14;
    bad |= fprintf(out,
                   "<rect class=\"bar\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" "
                   "fill=\"rgb(%d,%d,60)\"><title>%d-%d%%: %ld</title></rect>\n",
                   x, y, barWidth, barHeight, red, green, i * 10, i * 10 + 10, count) < 0;
    bad |= fprintf(out,
                   "<text x=\"%d\" y=\"%d\" font-size=\"12\" text-anchor=\"middle\">%ld</text>\n",
                   x + barWidth / 2, y - 5, count) < 0;
    bad |= fprintf(out,
                   "<text x=\"%d\" y=\"%d\" font-size=\"11\" text-anchor=\"middle\">"
                   "%d-%d%%</text>\n",
                   x + barWidth / 2, top + plotHeight + 20, i * 10, i * 10 + 10) < 0;
  }
  // The threshold: the x axis runs from 0 at its left end to 100 at its right.
  if (marker >= 0 && marker <= 100 && !bad) {
    int x = left + (marker * plotWidth) / 100;
    // The caption stands on the side of the line where there is room.
    bool before = marker >= 50;
    bad |= fprintf(out,
                   "<line class=\"marker\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" "
                   "stroke=\"#1f4fbf\" stroke-width=\"2\" stroke-dasharray=\"6 4\"/>\n"
                   "<text class=\"marker-label\" x=\"%d\" y=\"%d\" font-size=\"12\" "
                   "text-anchor=\"%s\" fill=\"#1f4fbf\">%s</text>\n",
                   x, top, x, top + plotHeight, before ? x - 4 : x + 4, top - 6,
                   before ? "end" : "start", caption) < 0;
  }
  bad |= fprintf(out, "</svg>\n") < 0;
  return !bad;
}

int WriteHistogramPlot(const char* path, const long buckets[10], const char* title, int marker,
                       const char* markerLabel) {
  QxReplaceFile file;
  if (!QxReplaceBegin(&file, path, true)) return 0;
  if (!WriteHistogramSvg(file.stream, buckets, title, marker, markerLabel)) {
    QxReplaceAbort(&file);
    return 0;
  }
  return QxReplaceCommit(&file) ? 1 : 0;
}

// dictionary/delta.h: what this process learned since it last read or wrote
// the dictionary file, kept beside the table.
// Per slot, the ham and spam counts that trainings added (two arrays of the
// table's size, made when the first count is learned), and the message
// totals as the file gave them, so the totals learned are the difference.
// With the file's stamp of that moment, a save can tell whether another
// process has replaced the file since, and then add only this delta to the
// file as it is now (dictionary/merge.cpp) rather than write older counts
// over it.
#pragma once

#include <cstdint>

#include "platform/file_stamp.h"

struct TokenDictionary;

struct LearnedDelta {
  int32_t* ham;           // per slot; null until something is learned
  int32_t* spam;
  bool tokensLearned;     // some count in ham or spam is not 0
  int32_t hamTotalBase;   // the message totals as last read or written
  int32_t spamTotalBase;
  // True when the table holds what the file held when it was stamped (a
  // load or a save); false for a table built in memory, whose save
  // replaces the file whole, as does a save to a path other than the one
  // stamped.
  bool fromFile;
  QxFileStamp stamp;
  char path[1024];        // the path stamped (the dictionary's path then)
  bool off;               // a merge's scratch table records nothing
};

// Forgets the delta and the file (the table no longer comes from it);
// frees the arrays. Keeps "off".
void ForgetLearnedDelta(TokenDictionary* dictionary);
// Adds counts that a training added to the slot's token.
void NoteLearnedCounts(TokenDictionary* dictionary, int32_t slot, int32_t ham, int32_t spam);
// The table now holds exactly what the file held when stamp was taken: the
// delta starts again from nothing.
void NoteFileState(TokenDictionary* dictionary, const QxFileStamp* stamp);
// True when the table holds something the file has not got: a count or a
// message total learned since the last read or write.
bool HasLearnedDelta(const TokenDictionary* dictionary);

// The save of a text or XML dictionary, under the machine-wide update mutex:
// writes the table when
// the file is as this process last read or wrote it (or the table was built
// in memory); else reads the file as it is now, adds this process's delta,
// writes the sum and takes it as the table. purge: purge what is written
// (the result of the merge, when there is one) first. True when the file
// holds this process's counts afterwards.
bool SaveMergedDictionary(TokenDictionary* dictionary, bool purge);

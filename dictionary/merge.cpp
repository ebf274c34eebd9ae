// dictionary/merge.cpp: the learned delta and the save that merges it.
// Several processes may load one dictionary file and learn into their own
// tables. Every save runs under the machine-wide update mutex, so between
// its look at the file and its rename nobody else writes it. When the file
// is still the one this process last read or wrote, the table is written as
// it is (a single process writes exactly what it always wrote); when another
// process has replaced it, the file is read into a scratch table, this
// process's delta is added to it in slot order (a new token goes after the
// file's own, in the order it was first learned), and the sum is written
// and taken as the table, so counts learned elsewhere are never lost.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "SERVICES/Library/dictionary_lock.h"
#include "SERVICES/Library/update_mutex.h"
#include "SERVICES/Library/xMutexLock.h"
#include "dictionary/counts.h"
#include "dictionary/delta.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "platform/file_stamp.h"

static_assert(sizeof(LearnedDelta::path) == QX_PATH_SIZE, "a stamped path is a dictionary path");

void ForgetLearnedDelta(TokenDictionary* dictionary) {
  LearnedDelta* delta = &dictionary->learned;
  free(delta->ham);
  free(delta->spam);
  bool off = delta->off;
  memset(delta, 0, sizeof *delta);
  delta->off = off;
}

void NoteLearnedCounts(TokenDictionary* dictionary, int32_t slot, int32_t ham, int32_t spam) {
  LearnedDelta* delta = &dictionary->learned;
  if (delta->off || slot < 0 || slot >= QX_DICTIONARY_SLOTS || (ham == 0 && spam == 0)) return;
  if (delta->ham == nullptr || delta->spam == nullptr) {
    // Zeroed pages cost nothing until a count lands in them.
    if (delta->ham == nullptr) delta->ham = (int32_t*)calloc(QX_DICTIONARY_SLOTS, sizeof(int32_t));
    if (delta->spam == nullptr) {
      delta->spam = (int32_t*)calloc(QX_DICTIONARY_SLOTS, sizeof(int32_t));
    }
    if (delta->ham == nullptr || delta->spam == nullptr) {
      // Without the arrays the delta cannot be kept: the next save then
      // writes the table over the file as before.
      printf("Insufficient memory available\n");
      free(delta->ham);
      free(delta->spam);
      delta->ham = nullptr;
      delta->spam = nullptr;
      delta->fromFile = false;
      return;
    }
  }
  delta->ham[slot] = AddCounts(delta->ham[slot], ham);
  delta->spam[slot] = AddCounts(delta->spam[slot], spam);
  delta->tokensLearned = true;
}

void NoteFileState(TokenDictionary* dictionary, const QxFileStamp* stamp) {
  ForgetLearnedDelta(dictionary);
  LearnedDelta* delta = &dictionary->learned;
  delta->fromFile = true;
  delta->stamp = *stamp;
  memcpy(delta->path, dictionary->path, sizeof delta->path);
  delta->hamTotalBase = dictionary->hamTotal;
  delta->spamTotalBase = dictionary->spamTotal;
}

bool HasLearnedDelta(const TokenDictionary* dictionary) {
  const LearnedDelta* delta = &dictionary->learned;
  return delta->tokensLearned || dictionary->hamTotal != delta->hamTotalBase ||
         dictionary->spamTotal != delta->spamTotalBase;
}

namespace {

// Exchanges two tables whole but for their in-service flags and the
// scratch mark. The table holds no pointer into itself (texts and index
// nodes live on the heap), so its bytes may move; moving every byte also
// moves whatever field a later change adds.
void ExchangeTables(TokenDictionary* a, TokenDictionary* b) {
  bool aLoaded = a->loaded.load();
  bool bLoaded = b->loaded.load();
  bool aOff = a->learned.off;
  bool bOff = b->learned.off;
  unsigned char* left = (unsigned char*)(void*)a;
  unsigned char* right = (unsigned char*)(void*)b;
  unsigned char buffer[4096];
  for (size_t done = 0; done < sizeof(TokenDictionary); done += sizeof buffer) {
    size_t part = sizeof(TokenDictionary) - done;
    if (part > sizeof buffer) part = sizeof buffer;
    memcpy(buffer, left + done, part);
    memcpy(left + done, right + done, part);
    memcpy(right + done, buffer, part);
  }
  a->loaded.store(aLoaded);
  b->loaded.store(bLoaded);
  a->learned.off = aOff;
  b->learned.off = bOff;
}

// Frees a scratch table and everything it holds.
void FreeScratch(TokenDictionary* scratch) {
  ClearDictionary(scratch);
  ReleaseIndex(&scratch->index);
  ForgetLearnedDelta(scratch);
  delete scratch;
}

// Writes the table and, when the file took it, starts the delta again
// from the file as written.
bool WriteAndNote(TokenDictionary* dictionary) {
  if (!WriteDictionaryFile(dictionary)) return false;
  QxFileStamp stamp;
  QxStampFile(dictionary->path, &stamp);
  NoteFileState(dictionary, &stamp);
  return true;
}

// Adds the delta of source to target: the totals learned, and per slot the
// counts learned, a token target lacks going in as a new slot. False when
// target's table has no room for every new token (target then half done).
bool AddDelta(const TokenDictionary* source, TokenDictionary* target) {
  const LearnedDelta* delta = &source->learned;
  target->hamTotal = AddCounts(target->hamTotal, source->hamTotal - delta->hamTotalBase);
  target->spamTotal = AddCounts(target->spamTotal, source->spamTotal - delta->spamTotalBase);
  if (!delta->tokensLearned || delta->ham == nullptr || delta->spam == nullptr) return true;
  int32_t used = source->slotsInUse;
  if (used > QX_DICTIONARY_SLOTS) used = QX_DICTIONARY_SLOTS;
  for (int32_t i = 0; i < used; i++) {
    int32_t ham = delta->ham[i];
    int32_t spam = delta->spam[i];
    const char* text = source->slots[i].text;
    if ((ham == 0 && spam == 0) || text == nullptr) continue;
    int32_t slot = FindToken(&target->index, text);
    if (slot < 0 || slot >= target->slotsInUse) {
      // AddToken cleanses a full table; a scratch table must never reach
      // that, so a merge that needs more room stops here.
      if (target->slotsInUse + 1 >= QX_DICTIONARY_SLOTS) return false;
      TokenEntry entry;
      entry.text = const_cast<char*>(text);
      entry.hamCount = ham;
      entry.spamCount = spam;
      entry.inUse = 1;
      if (AddToken(target, &entry, QX_CLASS_HAM) != 1) return false;
      slot = FindToken(&target->index, text);
      if (slot < 0) return false;
      target->slots[slot].spamCount = AddCounts(target->slots[slot].spamCount, spam);
      continue;
    }
    DictionarySlot* held = &target->slots[slot];
    held->hamCount = AddCounts(held->hamCount, ham);
    held->spamCount = AddCounts(held->spamCount, spam);
    held->inUse = 1;
  }
  return true;
}

// The save when another process has replaced the file since this one read
// it: the file as it is now, plus this process's delta.
bool SaveMergedWithFile(TokenDictionary* dictionary, bool purge) {
  printf("Dictionary %s was changed by another process since it was read: what this process "
         "learned is added to it\n",
         dictionary->path);
  TokenDictionary* scratch = new (std::nothrow) TokenDictionary();
  if (scratch == nullptr) {
    printf("Insufficient memory available\n");
    printf("Dictionary not saved: no memory to merge it with %s\n", dictionary->path);
    return false;
  }
  scratch->learned.off = true;
  memcpy(scratch->path, dictionary->path, sizeof scratch->path);
  LoadDictionaryFile(scratch);
  if (SaveGuardHolds(scratch)) {
    printf("Dictionary not saved: %s could not be read whole to merge with it and is kept as "
           "it is\n",
           dictionary->path);
    FreeScratch(scratch);
    return false;
  }
  if (!AddDelta(dictionary, scratch)) {
    printf("Dictionary not saved: %s and what this process learned hold more tokens than the "
           "table together (qxcorpus cleanse shrinks it)\n",
           dictionary->path);
    FreeScratch(scratch);
    return false;
  }
  scratch->cleanseCount = dictionary->cleanseCount;
  if (purge) PurgeDictionary(scratch);
  if (!WriteAndNote(scratch)) {
    FreeScratch(scratch);
    return false;
  }
  // The merged table becomes this process's table; the old one is freed.
  // The look-ups of this process's threads wait for the exchange.
  {
    xExclusiveLock hold(&gDictionaryLock);
    ExchangeTables(dictionary, scratch);
  }
  FreeScratch(scratch);
  return true;
}

}  // namespace

// True when the table came from the file its path names now.
static bool ReadFromItsFile(const TokenDictionary* dictionary) {
  const LearnedDelta* delta = &dictionary->learned;
  return delta->fromFile && dictionary->path[0] != '\0' &&
         strncmp(delta->path, dictionary->path, sizeof delta->path) == 0;
}

bool SaveMergedDictionary(TokenDictionary* dictionary, bool purge) {
  LearnedDelta* delta = &dictionary->learned;
  bool fromFile = ReadFromItsFile(dictionary);
  // A process that learned nothing still writes, as every save always did
  // (the file comes out in the form a save gives it); when another process
  // replaced the file meanwhile, that is the file as it is now.
  try {
    xMutexLock lock(gUpdateMutex, QX_INFINITE);
    if (!fromFile) {
      // Built in memory (or no path): the table is the whole dictionary.
      if (purge) PurgeDictionary(dictionary);
      return WriteAndNote(dictionary);
    }
    QxFileStamp now;
    QxStampFile(dictionary->path, &now);
    // A file that has gone since is written anew from the table.
    if (QxSameFileStamp(&now, &delta->stamp) || (now.known && !now.present)) {
      if (purge) PurgeDictionary(dictionary);
      return WriteAndNote(dictionary);
    }
    return SaveMergedWithFile(dictionary, purge);
  } catch (const Exception& e) {
    printf("Dictionary not saved: %s\n", e.describe().c_str());
    return false;
  }
}

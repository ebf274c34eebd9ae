// dictionary/cleanse.cpp: purging weak tokens and cleansing a full table.
// A purge only clears in-use flags; the slots go away through the save,
// release and reload of a cleansing. The reload happens only after a save
// that completed, so a cleansing never throws the dictionary away.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "SERVICES/Library/c_locale.h"
#include "SERVICES/Library/settings.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"

int CleanseDictionary(TokenDictionary* dictionary) {
  if (dictionary->cleanseCount >= gSettings.cleanseLimit) return 1;
  printf("Clensing Dictionary\n");
  dictionary->cleanseCount++;
  bool saved = SavePurgedDictionary(dictionary);
  if (DictionaryFormOf(dictionary->path) == QX_FORM_REDIS) {
    // Every process, this one included, adopts the purged table as the
    // shared snapshot of a new generation.
    printf("Cleansed dictionary %s as the shared snapshot\n",
           saved ? "published" : "waits to be published");
    return 1;
  }
  if (DictionaryFormOf(dictionary->path) == QX_FORM_REMOTE) {
    printf("Cleansed dictionary kept in memory: the remote form neither saves nor loads it\n");
    return 1;
  }
  if (!saved) {
    printf("Cleansed dictionary kept in memory: it could not be saved, so it is not reloaded\n");
    return 1;
  }
  int32_t cleansings = dictionary->cleanseCount;
  ReleaseDictionary(dictionary);
  LoadDictionary(dictionary, dictionary->path);
  dictionary->cleanseCount = cleansings;
  return 1;
}

// |count / total| in single precision, as the stored figures are compared.
static float Share(int32_t count, int32_t total) {
  return std::fabs((float)((double)count / (double)total));
}

int PurgeDictionary(TokenDictionary* dictionary) {
  int32_t used = dictionary->slotsInUse;
  if (used > QX_DICTIONARY_SLOTS) used = QX_DICTIONARY_SLOTS;
  int32_t minimum = gSettings.minimumTokenCount;

  long purged = 0;
  for (int32_t i = 0; i < used; i++) {
    DictionarySlot* slot = &dictionary->slots[i];
    if ((int64_t)slot->hamCount + (int64_t)slot->spamCount < (int64_t)minimum) {
      slot->inUse = 0;
      purged++;
    }
  }
  printf("Purged %ld items (Total Sum < %ld)\n", purged, (long)minimum);

  double significance = gSettings.purgeSignificance;
  purged = 0;
  // With a message total of 0 every quotient is infinite or undefined and
  // no comparison holds: the pass purges nothing.
  if (dictionary->hamTotal != 0 && dictionary->spamTotal != 0) {
    for (int32_t i = 0; i < used; i++) {
      DictionarySlot* slot = &dictionary->slots[i];
      float ham = Share(slot->hamCount, dictionary->hamTotal);
      float spam = Share(slot->spamCount, dictionary->spamTotal);
      float difference = std::fabs((float)(ham - spam));
      if ((double)difference < significance) {
        slot->inUse = 0;
        purged++;
      }
    }
  }
  char figure[64];
  QxFormatDouble(figure, sizeof(figure), "%f", significance);
  printf("Purged %ld items (Significance < %s)\n", purged, figure);
  return 1;
}

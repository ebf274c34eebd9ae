// dictionary/persistence.cpp: loading and saving, whatever the back end.
// The path picks the back end (".XML" anywhere, else "HTTP://" anywhere, else
// the text file). The save guard lives here: once a load found the file
// present but unreadable, or holding more tokens than the table, no save
// replaces that file until a load succeeds whole, so a file we could not read
// is never overwritten with an empty dictionary, nor a large one cut to what
// the table held. Only the corpus cleansing lifts the second on purpose.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "SERVICES/Library/text_utils.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "dictionary/shared_form.h"
#include "dictionary/xml_file.h"
#include "platform/file_stamp.h"

// The path whose file could not be read, or not read whole, at the last load
// ("" when none), and which of the two it was.
static char gUnreadablePath[QX_PATH_SIZE];
enum GuardReason { QX_GUARD_UNREADABLE, QX_GUARD_NOT_WHOLE };
static GuardReason gGuardReason = QX_GUARD_UNREADABLE;

DictionaryForm DictionaryFormOf(const char* path) {
  if (path == nullptr) return QX_FORM_TEXT;
  if (FindNoCase(path, "REDIS://", -1, -1) == path) return QX_FORM_REDIS;
  if (FindNoCase(path, ".XML", -1, -1) != nullptr) return QX_FORM_XML;
  if (FindNoCase(path, "HTTP://", -1, -1) != nullptr) return QX_FORM_REMOTE;
  return QX_FORM_TEXT;
}

static void ArmSaveGuard(TokenDictionary* dictionary, GuardReason reason) {
  size_t length = strnlen(dictionary->path, QX_PATH_SIZE - 1);
  memcpy(gUnreadablePath, dictionary->path, length);
  gUnreadablePath[length] = '\0';
  gGuardReason = reason;
}

void MarkDictionaryUnreadable(TokenDictionary* dictionary) {
  ArmSaveGuard(dictionary, QX_GUARD_UNREADABLE);
}

static bool GuardHolds(const TokenDictionary* dictionary) {
  return gUnreadablePath[0] != '\0' && strcmp(gUnreadablePath, dictionary->path) == 0;
}

bool SaveGuardHolds(const TokenDictionary* dictionary) { return GuardHolds(dictionary); }

bool LiftTableFullGuard(TokenDictionary* dictionary) {
  if (!GuardHolds(dictionary) || gGuardReason != QX_GUARD_NOT_WHOLE) return false;
  gUnreadablePath[0] = '\0';
  return true;
}

int LoadDictionary(TokenDictionary* dictionary, const char* path) {
  printf("Loading Dictionary...\n");
  if (path != dictionary->path) {
    size_t length = path == nullptr ? 0 : strlen(path);
    if (length > QX_PATH_SIZE - 1) {
      // A cut path would name another file, and the saves would go there.
      printf("Dictionary path longer than %d characters refused\n", QX_PATH_SIZE - 1);
      length = 0;
    }
    if (length > 0) memmove(dictionary->path, path, length);
    dictionary->path[length] = '\0';
  }
  LoadDictionaryFile(dictionary);
  printf("Dictionary Loaded.\n");
  dictionary->loaded.store(true);
  return 1;
}

int LoadDictionaryFile(TokenDictionary* dictionary) {
  // A new load lifts the guard; a back end that cannot read the file sets
  // it again.
  gUnreadablePath[0] = '\0';
  // Stamped before it is read: a file replaced in between is newer than
  // the stamp, so the next save merges with it rather than overwrite it.
  DictionaryForm form = DictionaryFormOf(dictionary->path);
  QxFileStamp stamp;
  QxStampFile(dictionary->path, &stamp);
  ClearDictionary(dictionary);
  switch (form) {
    case QX_FORM_XML:
      LoadXmlDictionary(dictionary);
      break;
    case QX_FORM_REMOTE:
      OpenRemoteDictionary(dictionary);
      break;
    case QX_FORM_REDIS:
      LoadRedisDictionary(dictionary);
      break;
    default:
      LoadTextDictionary(dictionary);
      break;
  }
  int32_t dropped = LoadedTokensDropped();
  if (dropped > 0) {
    printf("Dictionary table full: %ld tokens of the file not loaded\n", (long)dropped);
    // A save of what the table holds would cut the rest from the file.
    if (gUnreadablePath[0] == '\0') ArmSaveGuard(dictionary, QX_GUARD_NOT_WHOLE);
  }
  if (form == QX_FORM_TEXT || form == QX_FORM_XML) NoteFileState(dictionary, &stamp);
  return 1;
}

// A save, and for a cleansing the purge before it: a file the save guard
// keeps, and the remote form, have the table purged in memory only.
static bool SaveThroughForm(TokenDictionary* dictionary, bool purge) {
  DictionaryForm form = DictionaryFormOf(dictionary->path);
  if (form == QX_FORM_REDIS) return SaveRedisDictionary(dictionary, purge);
  if (form != QX_FORM_REMOTE && GuardHolds(dictionary)) {
    if (purge) PurgeDictionary(dictionary);
    if (gGuardReason == QX_GUARD_NOT_WHOLE) {
      printf("Dictionary not saved: %s holds more tokens than the table and is kept as it is "
             "(qxcorpus cleanse shrinks it)\n",
             dictionary->path);
    } else {
      printf("Dictionary not saved: %s could not be read at the last load and is kept as it is\n",
             dictionary->path);
    }
    return false;
  }
  switch (form) {
    case QX_FORM_REMOTE:
      if (purge) PurgeDictionary(dictionary);
      CloseRemoteDictionary(dictionary);
      return false;  // nothing is written anywhere
    default:
      return SaveMergedDictionary(dictionary, purge);
  }
}

bool SaveDictionary(TokenDictionary* dictionary) { return SaveThroughForm(dictionary, false); }

bool SavePurgedDictionary(TokenDictionary* dictionary) {
  return SaveThroughForm(dictionary, true);
}

bool WriteDictionaryFile(TokenDictionary* dictionary) {
  if (DictionaryFormOf(dictionary->path) == QX_FORM_XML) return SaveXmlDictionary(dictionary);
  return SaveTextDictionary(dictionary);
}

void ResetPersistenceState() {
  gUnreadablePath[0] = '\0';
  gGuardReason = QX_GUARD_UNREADABLE;
  ResetRemoteSessions();
}

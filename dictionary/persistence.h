// dictionary/persistence.h: loading and saving the dictionary file.
// The path chooses the back end: ".XML" anywhere (any case) the XML file,
// else "HTTP://" anywhere the remote form, else the tab-separated text file.
// Every save replaces the file whole or not at all, and a file that was
// present but could not be read, or whose tokens did not all fit the table,
// is never overwritten by the next save.
#pragma once

#include <cstdint>

#include "dictionary/dictionary.h"

// Loads the dictionary from path (kept as the dictionary's path; the
// dictionary's own path may be given) and puts it in service, whatever the
// load found. Always 1.
int LoadDictionary(TokenDictionary* dictionary, const char* path);
int LoadDictionaryFile(TokenDictionary* dictionary);
// Saves through the back end of the dictionary's path; true when the file
// was replaced whole. False when the save guard keeps the file, when the back
// end could not complete (the old file then kept), and always for the remote
// form, which writes nothing.
// A text or XML save merges with the file as it is now when another
// process has replaced it since this one read it (dictionary/delta.h).
bool SaveDictionary(TokenDictionary* dictionary);
// The save of a cleansing: the table is purged first (the merged result,
// when the save merges), then saved as SaveDictionary saves it.
bool SavePurgedDictionary(TokenDictionary* dictionary);
// Writes the table to the text or XML file of its path as it is, through
// the back end's safe replacement; true when the file was replaced whole.
bool WriteDictionaryFile(TokenDictionary* dictionary);
// True when the save guard keeps the dictionary's file from being written.
bool SaveGuardHolds(const TokenDictionary* dictionary);
int LoadTextDictionary(TokenDictionary* dictionary);
// True when the file was replaced whole.
bool SaveTextDictionary(TokenDictionary* dictionary);
int OpenRemoteDictionary(TokenDictionary* dictionary);
int CloseRemoteDictionary(TokenDictionary* dictionary);

// The save guard: a load found the file present but unreadable.
void MarkDictionaryUnreadable(TokenDictionary* dictionary);
// Lifts the guard that a load leaves when the file held more tokens than the
// table (never the one for a file that could not be read), so that a save
// may shrink the file to what the table holds: the corpus cleansing does
// this on purpose. True when such a guard was lifted.
bool LiftTableFullGuard(TokenDictionary* dictionary);

// The back end a dictionary path selects.
// A path that begins with "redis://" (any case) is the shared form
// (dictionary/shared_form.h), whatever else it holds.
enum DictionaryForm { QX_FORM_TEXT = 0, QX_FORM_XML = 1, QX_FORM_REMOTE = 2, QX_FORM_REDIS = 3 };
DictionaryForm DictionaryFormOf(const char* path);

// Socket-library starts made by remote loads and not yet matched by a
// remote save's clean-up.
int32_t OutstandingSocketStarts();
// Cleans up the outstanding starts at once (reset to the library-load state).
void ResetRemoteSessions();
// Internal to the dictionary: forgets the save guard and the outstanding
// socket starts (cleaning those up).
void ResetPersistenceState();

// dictionary/persistence.h: loading and saving the dictionary file.
// The path chooses the back end: ".XML" anywhere (any case) the XML file,
// else "HTTP://" anywhere the remote form, else the tab-separated text file.
// Every save replaces the file whole or not at all, and a file that was
// present but could not be read, or whose tokens did not all fit the table,
// is never overwritten by the next save.
#pragma once

#include <atomic>
#include <cstdint>

#include "dictionary/dictionary.h"

// 1 after LoadDictionary has run, whatever it found; the host side sets it
// to 0 before every release.
extern std::atomic<int32_t> gDictionaryLoaded;

int LoadDictionary(const char* path);
int LoadDictionaryFile(TokenDictionary* dictionary);
int SaveDictionary(TokenDictionary* dictionary);
int LoadTextDictionary(TokenDictionary* dictionary);
int SaveTextDictionary(TokenDictionary* dictionary);
int OpenRemoteDictionary(TokenDictionary* dictionary);
int CloseRemoteDictionary(TokenDictionary* dictionary);

// True when the last save completed (the tools and cleansing look at it).
bool LastSaveSucceeded();
// The save guard: a load found the file present but unreadable.
void MarkDictionaryUnreadable(TokenDictionary* dictionary);
// Lifts the guard that a load leaves when the file held more tokens than the
// table (never the one for a file that could not be read), so that a save
// may shrink the file to what the table holds: the corpus cleansing does
// this on purpose. True when such a guard was lifted.
bool LiftTableFullGuard(TokenDictionary* dictionary);
// A back end's own word on the save it is running: true when the file was
// replaced whole. A back end that does not call it is judged by its result
// (nonzero: completed).
void NoteSaveResult(bool completed);

// The back end a dictionary path selects.
enum DictionaryForm { QX_FORM_TEXT = 0, QX_FORM_XML = 1, QX_FORM_REMOTE = 2 };
DictionaryForm DictionaryFormOf(const char* path);

// Socket-library starts made by remote loads and not yet matched by a
// remote save's clean-up.
int32_t OutstandingSocketStarts();
// Cleans up the outstanding starts at once (reset to the library-load state).
void ResetRemoteSessions();
// Internal to the dictionary: forgets the save guard, the last save result
// and the outstanding socket starts (cleaning those up).
void ResetPersistenceState();

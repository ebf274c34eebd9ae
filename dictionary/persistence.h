// dictionary/persistence.h: loading and saving the dictionary file.
// The path chooses the back end: ".XML" anywhere (any case) the XML file,
// else "HTTP://" anywhere the remote form, else the tab-separated text file.
// Every save replaces the file whole or not at all, and a file that was
// present but could not be read is never overwritten by the next save.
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

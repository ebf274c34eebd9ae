// training/learn.h: learning one message as ham ("White") or spam ("Black").
// The message is counted before its tokens are added, and the counter is
// published whether or not the file could be read. No lock is taken here.
#pragma once

#include "dictionary/dictionary.h"

struct MessageTokenList;

// Adds the list's entries to the dictionary, each into the count of the
// dictionary's training class. Always 1.
int AddTokenList(MessageTokenList* list, TokenDictionary* dictionary);

int TrainHam(TokenDictionary* dictionary, const char* path);
int TrainSpam(TokenDictionary* dictionary, const char* path);

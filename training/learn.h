// training/learn.h: learning one message as ham ("White") or spam ("Black").
// The message is counted before its tokens are added, and the counter is
// published whether or not the file could be read. The changes to the
// dictionary hold the dictionary lock exclusive; nothing else is locked here.
#pragma once

#include "dictionary/dictionary.h"

struct MessageTokenList;

// Adds the list's entries to the dictionary, each into the count of the
// class. Always 1.
int AddTokenList(MessageTokenList* list, TokenDictionary* dictionary, TrainingClass trainingClass);

// Learns the message file that list->path names into the class: the file is
// read, the class's message total grows by one (a total at 2,147,483,647
// stays there), and its tokens are added. False, and nothing counted, when
// the file could not be read. Prints nothing; the list's token texts are
// released before it returns. Raises Exception when the dictionary lock
// cannot be had. Used by the training and the corpus tools.
bool LearnMessageFile(TokenDictionary* dictionary, MessageTokenList* list,
                      TrainingClass trainingClass);

// Prints "Training: Adding White" (ham) or "Training: Adding Black" (spam),
// learns the file and publishes the class's total. Always 1.
int TrainHam(TokenDictionary* dictionary, const char* path);
int TrainSpam(TokenDictionary* dictionary, const char* path);

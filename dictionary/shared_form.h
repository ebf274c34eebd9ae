// dictionary/shared_form.h: the dictionary shared through Redis, the path
// form redis://HOST:PORT/NAME (dictionary/redis_form.cpp).
// Every process keeps its own table and scores from it; a learned message
// goes into the process's outbox, and a sync sends it to the dictionary's
// stream in Redis and applies the stream, its own entries included, in
// stream order, so every process that has applied the same entries holds
// the same table. Nothing here is ever called while scoring; a sync does
// its network work outside the update mutex and takes the mutex only to
// apply what it read.
#pragma once

#include <cstdint>

#include "dictionary/dictionary.h"

// True when the dictionary is the shared form in service: a learned
// message is then published rather than added to the table.
bool SharedFormLearns(const TokenDictionary* dictionary);
// Queues one learned message (the class and, for each entry, its count of
// the class) for the stream; the table takes it when a sync applies it.
void PublishLearnedMessage(TokenDictionary* dictionary, TrainingClass trainingClass,
                           const TokenEntry* entries, int32_t count);
// Sends what waits and applies what the stream holds beyond this process's
// position. Returns at once when another thread is syncing, when the last
// read is recent and nothing waits, or while Redis is away (one try a
// second). Called after a request, without the update mutex.
void SyncSharedDictionary(TokenDictionary* dictionary);

// The back end's load, save and release (dictionary/persistence.cpp).
int LoadRedisDictionary(TokenDictionary* dictionary);
// Sends what waits, applies the stream and writes a snapshot (purge: the
// table purged first, and its snapshot one that every process adopts).
// True when nothing learned is left waiting.
bool SaveRedisDictionary(TokenDictionary* dictionary, bool purge);
// What still waits goes to the journal; the connection is closed.
void CloseRedisDictionary(TokenDictionary* dictionary);

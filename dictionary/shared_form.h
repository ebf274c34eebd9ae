// dictionary/shared_form.h: the dictionary shared through Redis, the path
// forms redis://HOST:PORT/NAME and, through Sentinel,
// redis://sentinel@HOST:PORT[,HOST:PORT...]/MASTER/NAME
// (dictionary/redis_form.cpp).
// Every process keeps its own table and scores from it; a learned message
// goes into the process's outbox, and a sync sends it to the dictionary's
// stream in Redis and applies the stream, its own entries included, in
// stream order, so every process that has applied the same entries holds
// the same table. Nothing here is ever called while scoring, and no request
// waits on the network: in the library the sync thread does it all; a tool
// without the thread syncs at its load and its save.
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
// The library's sync thread, which alone makes the network calls of a
// process that runs the filter: it sends what waits, applies the stream
// beyond this process's position (every poll, and at once when woken by a
// learned message or a save), writes snapshots and reconnects, taking the
// dictionary lock exclusive only to apply what it read. Start after a load (nothing happens unless the shared form is in
// service); stop before any release or reload, holding no lock: the stop
// waits for the round in progress.
void StartSharedSync(TokenDictionary* dictionary);
void StopSharedSync();
// One sync on the caller's thread (send, apply, no snapshot) for a program
// without the sync thread (a benchmark, a tool); true when nothing learned
// is left waiting.
bool SyncSharedDictionaryNow(TokenDictionary* dictionary);

// The back end's load, save and release (dictionary/persistence.cpp).
int LoadRedisDictionary(TokenDictionary* dictionary);
// Sends what waits, applies the stream and writes a snapshot (purge: the
// table purged first, and its snapshot one that every process adopts);
// with the sync thread running, it only asks the thread to. True when
// nothing learned is left waiting.
bool SaveRedisDictionary(TokenDictionary* dictionary, bool purge);
// What still waits goes to the journal; the connection is closed.
void CloseRedisDictionary(TokenDictionary* dictionary);

// milter/spool.h: the private spool folder and the message files in it.
// The folder is the daemon's own (mode 0700); each message is written to a
// file created exclusively with mode 0600 and removed on every way out, so
// the folder holds only the messages in hand. Writes are gathered in memory
// and go out in blocks; a failed write is remembered, not retried.
#pragma once

#include <cstddef>
#include <string>

#include "platform/daemon.h"

struct SpoolFile {
  int fd = -1;
  char name[64] = "";
  std::string pending;   // bytes not written yet
  bool failed = false;   // a create, write or close failed
  int error = 0;         // its errno
};

// Opens (makes) the folder and removes every file a stopped daemon left.
bool SpoolOpen(const char* path, char* reason, size_t reasonSize);
const QxPrivateFolder& SpoolFolder();
// Removes every file of the folder (at start and at stop).
void SpoolSweep();
void SpoolClose();

// A new file named PREFIX-PID-COUNTER.eml; on failure the file is marked
// failed and every later call on it does nothing.
void SpoolCreate(SpoolFile* file, const char* prefix);
void SpoolAppend(SpoolFile* file, const char* data, size_t size);
// One header line "name:value" (a blank after the colon unless the value
// brings its own leading space), every line end inside the value a CR LF.
void SpoolAppendHeader(SpoolFile* file, const char* name, const char* value,
                       bool valueHasLeadingSpace);
// Writes what is pending and closes, after an fsync when sync is set. False
// when the file failed at any step.
bool SpoolFinish(SpoolFile* file, bool sync);
// Closes the file if it is open and removes it; the record is empty again.
void SpoolDiscard(SpoolFile* file);
// The path to name the file to the library.
std::string SpoolPath(const SpoolFile& file);

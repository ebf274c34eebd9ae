// milter/training.h: messages sent to a learning address.
// Each is kept as a file of the training folder (named "spam-..." or
// "ham-...", so the class survives a restart) and queued in the library as a
// training request naming that file. The library reads a queued file only
// when its queue's drain learns it; a watch on the folder sees that read,
// and only then is the file removed. Whatever is still in the folder when
// qxmilter starts was never learned, and is queued again.
#pragma once

#include "platform/daemon.h"

enum { TRAINING_NONE = 0, TRAINING_HAM = 1, TRAINING_SPAM = 2 };

// The training folder's path, before any other call.
void TrainingConfigure(const char* path);
// Opens (makes) the folder and its watch unless it is open; false, with one
// log line saying why, when it cannot be had. Any thread may call it.
bool TrainingOpen();
// Queues every file the folder holds (at the start); the number queued.
int TrainingRequeue();
// Gives the spool file a name in the training folder and queues it in the
// given class; false (nothing queued, errno set) when the file could not be
// kept.
bool TrainingKeep(const QxPrivateFolder& spool, const char* spoolName, int trainingClass);
// Removes the files that the library has read (learned) since the last call.
// Cheap when there is nothing to do; any thread may call it.
void TrainingCollect();
void TrainingClose();

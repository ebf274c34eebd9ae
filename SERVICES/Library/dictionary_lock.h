// SERVICES/Library/dictionary_lock.h: the lock of this process's in-memory
// dictionary.
// Look-ups hold it shared; whatever changes the dictionary (training and the
// cleansing inside it, the queue drain, a reload, the release) holds it
// exclusive. It excludes the threads of this process only: what other
// processes can see, the dictionary file, stays under the update mutex
// (update_mutex.h), which is always taken first, so the order is update
// mutex, dictionary lock, queue lock.
#pragma once

#include "SERVICES/Library/xSharedLock.h"

extern SharedLock gDictionaryLock;

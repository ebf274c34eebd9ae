// SERVICES/Library/update_mutex.h: the handle of the update mutex.
// One mutex, shared by every process that loads the filter, keeps apart what
// they can all see: the loads and saves of the dictionary file, and so every
// training, drain and reload, which may load or save it. The readers and
// writers of one process's dictionary in memory are kept apart by the
// dictionary lock (dictionary_lock.h), taken inside this mutex. The host
// side makes it at process attach and closes it at detach; the subsystems
// only hold it, through xMutexLock, and take it from here. A null handle
// (not even a private mutex could be made) locks nothing.
#pragma once

#include "platform/mutex.h"

extern QxMutexHandle gUpdateMutex;

// SERVICES/Library/update_mutex.h: the handle of the update mutex.
// One mutex keeps the dictionary's readers and writers apart in every process
// that loads the filter. The host side makes it at process attach and closes
// it at detach; the subsystems only hold it, through xMutexLock, and take it
// from here. A null handle (not even a private mutex could be made) locks
// nothing.
#pragma once

#include "platform/mutex.h"

extern QxMutexHandle gUpdateMutex;

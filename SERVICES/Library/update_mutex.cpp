// SERVICES/Library/update_mutex.cpp: the handle of the update mutex.
// Constant-initialised to null: the load hook sets it before any dynamic
// initialiser of the library has run.
#include "SERVICES/Library/update_mutex.h"

constinit QxMutexHandle gUpdateMutex = nullptr;

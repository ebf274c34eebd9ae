// SERVICES/Library/dictionary_lock.cpp: the lock of the in-memory dictionary.
// Made when the library is loaded, before any entry point runs, and given
// back when it is unloaded, as the training queue's lock is.
#include "SERVICES/Library/dictionary_lock.h"

SharedLock gDictionaryLock{"TokenDictionary::lock"};

// platform/posix/module_main.cpp: the shared library's load and unload hooks.
// They stand in for DllMain's process attach and detach. The load hook runs
// before the dynamic initialisers of the core library's objects (it comes
// first in the link), so what process attach touches must be constant-
// initialised; the unload hook runs before their destructors.
#include "platform/module.h"

__attribute__((constructor)) static void QxModuleLoad() { OnProcessAttach(); }

__attribute__((destructor)) static void QxModuleUnload() { OnProcessDetach(); }

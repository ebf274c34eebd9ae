// platform/module.h: the load and unload hooks of the shared library.
// module_main.cpp of each platform calls them from the operating system's
// notices (DllMain's process attach and detach, or the shared library's
// constructor and destructor); the module's owner above the platform defines
// them, and the link joins the two. Each returns 1.
#pragma once

// At process attach, before any export is called.
int OnProcessAttach();
// At process detach, after the last export call has returned.
int OnProcessDetach();

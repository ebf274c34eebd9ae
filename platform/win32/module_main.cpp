// platform/win32/module_main.cpp: the DLL's entry point.
// Process attach and detach go to the hooks of platform/module.h; thread
// notices do nothing, and every notice reports success.
#include <windows.h>

#include "platform/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) OnProcessAttach();
  if (reason == DLL_PROCESS_DETACH) OnProcessDetach();
  return TRUE;
}

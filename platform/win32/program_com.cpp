// platform/win32/program_com.cpp: COM for the programs and test programs.
// The MSXML document needs COM on the calling thread. A mail server
// initialises COM before it loads the filter, and the library never does it
// itself (not in DllMain, not on the host's threads); qxhost.exe,
// qxcorpus.exe and the test programs link this file so that they start the
// multithreaded apartment as such a host does. Never part of the DLL.
#include <objbase.h>

namespace {

struct ComForThisProgram {
  bool started;
  ComForThisProgram() : started(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComForThisProgram() {
    if (started) CoUninitialize();
  }
};

ComForThisProgram gCom;

}  // namespace

// milter/filter_library.cpp: loading the filter library and calling it.
// The library is loaded at run time and driven through QX_Initialize,
// QX_Execute and QX_CleanUp alone, so the milter exercises the interface a
// mail server's filter stage uses. A reader-writer gate keeps QX_CleanUp
// apart from every QX_Execute: requests share it, the clean-up takes it whole.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "milter/filter_library.h"
#include "platform/system.h"

namespace {

typedef int32_t (*InitializeFn)(const char*, void*, void*, void*);
typedef int32_t (*ExecuteFn)(const char*, void*, char*, int32_t*);
typedef int32_t (*CleanUpFn)(void*, void*, void*, void*);

void* gLibrary = nullptr;
InitializeFn gInitialize = nullptr;
ExecuteFn gExecute = nullptr;
CleanUpFn gCleanUp = nullptr;
std::shared_mutex gGate;
bool gOpen = false;   // guarded by gGate

}  // namespace

bool FilterLoad(const char* path, char* reason, size_t reasonSize) {
  gLibrary = QxLoadLibrary(path);
  if (gLibrary == nullptr) {
    snprintf(reason, reasonSize, "cannot load the filter library %s: %s", path, QxLibraryError());
    return false;
  }
  gInitialize = (InitializeFn)QxLibrarySymbol(gLibrary, "QX_Initialize");
  gExecute = (ExecuteFn)QxLibrarySymbol(gLibrary, "QX_Execute");
  gCleanUp = (CleanUpFn)QxLibrarySymbol(gLibrary, "QX_CleanUp");
  if (gInitialize == nullptr || gExecute == nullptr || gCleanUp == nullptr) {
    snprintf(reason, reasonSize, "%s does not export QX_Initialize, QX_Execute and QX_CleanUp",
             path);
    QxFreeLibrary(gLibrary);
    gLibrary = nullptr;
    return false;
  }
  return true;
}

void FilterInitialize(const char* request) {
  std::unique_lock<std::shared_mutex> whole(gGate);
  if (gInitialize == nullptr) return;
  gInitialize(request, nullptr, nullptr, nullptr);
  gOpen = true;
}

bool FilterExecute(const char* request, char* result, int32_t* resultLength) {
  std::shared_lock<std::shared_mutex> shared(gGate);
  if (!gOpen) return false;
  result[0] = '\0';
  *resultLength = -1;
  gExecute(request, nullptr, result, resultLength);
  result[QX_MILTER_RESULT_SIZE - 1] = '\0';
  return true;
}

void FilterCleanUp() {
  std::unique_lock<std::shared_mutex> whole(gGate);
  if (!gOpen) return;
  gOpen = false;
  gCleanUp(nullptr, nullptr, nullptr, nullptr);
}

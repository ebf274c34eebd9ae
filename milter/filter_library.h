// milter/filter_library.h: the filter library, reached through its three
// exports only, as a mail server's filter stage reaches it.
// Requests may run on many threads at once; the clean-up waits for the
// requests in flight and closes the gate, so no request reaches the library
// after QX_CleanUp.
#pragma once

#include <cstddef>
#include <cstdint>

#define QX_MILTER_RESULT_SIZE 1024

// Loads the library and resolves the exports; false with a line in reason.
bool FilterLoad(const char* path, char* reason, size_t reasonSize);
// QX_Initialize with the request (the dictionary to load, or "").
void FilterInitialize(const char* request);
// QX_Execute. False when the library has been cleaned up (or never loaded):
// the request was not made. result holds QX_MILTER_RESULT_SIZE bytes.
bool FilterExecute(const char* request, char* result, int32_t* resultLength);
// QX_CleanUp once every request in flight has returned; no request runs after.
void FilterCleanUp();

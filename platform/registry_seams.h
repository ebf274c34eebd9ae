// platform/registry_seams.h: test seams of the registry layer.
// These calls exist for the test programs, benchmarks and fuzz targets only:
// they are built into the test library (qxseams, from the *_seams.cpp files),
// never into the plug-in or the programs, so nothing that ships can reset
// the connection or read the counters.
#pragma once

#include <cstdint>

// Closes the cached registry connection and forgets that a file could not
// be used; the next call opens the file that QX_REGISTRY names then. For
// tests that switch registry files. (Nothing on Windows: each call there
// reads QX_REGISTRY afresh.)
void QxRegReopen();

#if !defined(_WIN32)
// Key and value look-ups that reached the SQLite file so far in this process
// (version checks not counted): a read answered from the cache adds nothing.
uint64_t QxRegLookupsRun();
// Version checks that had to ask the database (the log's index header had
// moved, or is not watched): a read with nothing committed since adds nothing.
uint64_t QxRegVersionQueriesRun();
#endif

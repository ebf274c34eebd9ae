// platform/win32/registry_seams.cpp: the registry's test seams (see
// platform/registry_seams.h), built only into the test library. Every
// registry call here reads QX_REGISTRY afresh and holds no connection, so
// there is nothing to reopen.
#include "platform/registry_seams.h"

void QxRegReopen() {}

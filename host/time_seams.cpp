// host/time_seams.cpp: the test seam that replaces the calendar clock.
// Built into the test library (qxseams) only.
#include "host/time_source.h"

void SetTimeSourceForTests(QxTimeSource source) { gTimeSource.store(source); }

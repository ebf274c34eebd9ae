// scoring/markup.h: writing the X-QX-Bayesian header into a message file.
// A whole new copy is written next to the message and renamed over it in one
// step only when complete; otherwise the message stays exactly as it was.
#pragma once

#include <cstddef>

int MarkMessageHeader(const char* path, const char* headerName, const char* value);

// The path of the temporary copy: the message's folder (through its last "\"
// or "/"), "_", then the file name. 0 when that does not fit in size bytes.
int MarkupTemporaryPath(const char* path, char* out, size_t size);

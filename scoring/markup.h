// scoring/markup.h: writing the X-QX-Bayesian header into a message file.
// A whole new copy is written next to the message and renamed over it in one
// step only when complete; otherwise the message stays exactly as it was.
#pragma once

int MarkMessageHeader(const char* path, const char* headerName, const char* value);

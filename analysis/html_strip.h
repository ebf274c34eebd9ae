// analysis/html_strip.h: removing markup from the lines of an HTML part.
// The caller keeps the state (inside a tag or not) from line to line and from
// part to part of one multipart level; a level starts inside a tag.
#pragma once

#include "analysis/token_list.h"

// Appends the text of one decoded line that lies outside tags to the list,
// piece by piece, through the message append rule. insideTag is read and
// updated.
void StripHtmlLine(const char* line, int* insideTag, MessageTokenList* list);

// analysis/chi_square_tokens.h: the tokens of the chi-square scoring.
// With "Bayesian Scoring Method" 1 a message is read whole and cut by this
// tokenizer, for scoring and for learning alike, so that the dictionary
// holds the tokens the scoring looks up. The phrase setting and counter are
// not used: every word is a token of its own.
#pragma once

#include <cstdint>

#include "analysis/token_list.h"

// Reads the message (the whole text the reader gives, up to its bound);
// 1 when the file could be opened, 0 otherwise.
int ReadChiSquareMessage(MessageTokenList* list);
// Empties the list's entries and fills them from the header block of the
// file that list->path names and from the list's text, counting into the
// list class's counts.
// *wordCount (when not null) grows by one for every token offered.
int TokenizeChiSquare(MessageTokenList* list, int32_t* wordCount);

// analysis/chi_square_tokens.h: the tokens of the chi-square scoring.
// With "Bayesian Scoring Method" 1 a message is read whole and cut by this
// tokenizer, for scoring and for learning alike, so that the dictionary
// holds the tokens the scoring looks up. The phrase setting and counter are
// not used: every word is a token of its own.
#pragma once

#include <cstdint>

#include "analysis/token_list.h"

// Reads the message (the whole text the reader gives, up to its bound) and
// fills the list's entries from its header block and its text, counting
// into the list class's counts; 1 when the file could be opened, 0
// otherwise (the list then holds no entries). *wordCount (when not null)
// grows by one for every token offered. The list's text is left in lower
// case, as the walk puts it.
int ReadChiSquareTokens(MessageTokenList* list, int32_t* wordCount);

// Whether the token comes from the Received lines: their tokens, and only
// theirs, begin "r:" (no word of the text holds a colon).
inline bool IsReceivedToken(const char* text) { return text[0] == 'r' && text[1] == ':'; }

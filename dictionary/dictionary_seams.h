// dictionary/dictionary_seams.h: test seams of the dictionary.
// These calls exist for the test programs, benchmarks and fuzz targets only:
// they are built into the test library (qxseams, from the *_seams.cpp
// files), never into the plug-in or the programs.
#pragma once

#include "dictionary/dictionary.h"

// Puts gDictionary back to its library-load state, releasing every token
// text and index node it holds and what an XML load left behind, without
// printing or saving. The save guard, the remote-session count and the
// loaded flag are reset with it (the tokenizers' phrase state is not: it
// lives with the tokenizers).
void ResetDictionaryForTests();
// Puts a dictionary filled by hand in service, as a load would.
void MarkDictionaryLoadedForTests(TokenDictionary* dictionary);

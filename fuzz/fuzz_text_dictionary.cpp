// fuzz/fuzz_text_dictionary.cpp: a text dictionary file through the load,
// a save and a second load. Checked: whatever the first load took from the
// file, the saved file loads back to the same tokens with the same counts
// and the same two totals, and a save never fails on a file it just read.
#include <cstdint>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qxfuzz::StartFuzzing("text_dictionary");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = qxfuzz::PathOf("dictionary.txt");
  qxfuzz::WriteBytes(path, data, size);
  ResetDictionaryForTests();
  LoadDictionary(&gDictionary, path.c_str());
  qxfuzz::TokenMap first = qxfuzz::Snapshot(&gDictionary);

  QX_FUZZ_CHECK(SaveDictionary(&gDictionary));
  ResetDictionaryForTests();
  LoadDictionary(&gDictionary, path.c_str());
  qxfuzz::TokenMap second = qxfuzz::Snapshot(&gDictionary);
  if (first != second) qxfuzz::FuzzFail("the saved dictionary loads back to other tokens");
  return 0;
}

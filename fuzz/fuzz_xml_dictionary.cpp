// fuzz/fuzz_xml_dictionary.cpp: an XML dictionary file through the load.
// When the load took any token or total, the dictionary is saved (as XML)
// and loaded again, and must come back with the same tokens, counts and
// totals.
#include <cstdint>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qxfuzz::StartFuzzing("xml_dictionary");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = qxfuzz::PathOf("dictionary.xml");
  qxfuzz::WriteBytes(path, data, size);
  ResetDictionaryForTests();
  LoadDictionary(&gDictionary, path.c_str());
  if (gDictionary.slotsInUse == 0 && gDictionary.hamTotal == 0 && gDictionary.spamTotal == 0) {
    return 0;
  }
  qxfuzz::TokenMap first = qxfuzz::Snapshot(&gDictionary);
  QX_FUZZ_CHECK(SaveDictionary(&gDictionary));
  ResetDictionaryForTests();
  LoadDictionary(&gDictionary, path.c_str());
  qxfuzz::TokenMap second = qxfuzz::Snapshot(&gDictionary);
  if (first != second) qxfuzz::FuzzFail("the saved XML dictionary loads back to other tokens");
  return 0;
}

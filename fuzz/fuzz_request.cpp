// fuzz/fuzz_request.cpp: a request text through the request tags and
// ProcessMessageRequest. The input is cut at NUL bytes: the request text, the
// bytes of "m.eml", the bytes of "c.txt", then one byte of switches (bit 0
// markup off, bit 1 automatic training off, bit 2 "Bayesian-Reload" set,
// bit 3 "Bayesian-Save" set, bit 4 word pairs). Requests whose file paths
// hold a "/" are skipped, so every path they name lies in the private
// folder. Checked: the answer is "<RESULT>FAIL</RESULT>" or a well-formed
// figures answer, and the stored length is its length. QX_FUZZ_VERBOSE set
// prints each answer to standard error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SERVICES/Library/text_utils.h"
#include "analysis/tokenizer_state.h"
#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "fuzz/fuzz_support.h"
#include "host/entry_points.h"
#include "host/settings.h"

namespace {

std::string gDictionaryText;

void CheckAnswer(const char* result, int32_t length) {
  size_t size = strnlen(result, 1024);
  QX_FUZZ_CHECK(size < 1024);
  QX_FUZZ_CHECK(length == (int32_t)size);
  if (strcmp(result, "<RESULT>FAIL</RESULT>") == 0) return;
  long wc = -1, wf = -1;
  double sv = 0, cv = 0, sp = -1;
  int consumed = 0;
  int fields = sscanf(result, "<RESULT><WC>%ld</WC><WF>%ld</WF><SV>%lf</SV><CV>%lf</CV><SP>%lf</SP></RESULT>%n",
                      &wc, &wf, &sv, &cv, &sp, &consumed);
  if (fields != 5 || (size_t)consumed != size) qxfuzz::FuzzFail(result);
  QX_FUZZ_CHECK(wc >= 0 && wf >= 0 && wf <= wc);
  QX_FUZZ_CHECK(sp >= 0.0 && sp <= 100.0);
  QX_FUZZ_CHECK(sv >= 0.0 && cv >= 0.0);
  // The spam percentage is written with six decimals.
  const char* open = strstr(result, "<SP>");
  const char* dot = open ? strchr(open, '.') : nullptr;
  QX_FUZZ_CHECK(dot != nullptr && strncmp(dot + 7, "</SP>", 5) == 0);
}

// The message and command file paths are read as the filter reads them; one
// that holds a "/" could name a file outside the private folder.
bool StaysInFolder(const char* request) {
  static const char* const tags[][2] = {{"<FILENAME>", "</FILENAME>"}, {"<CMDFILE>", "</CMDFILE>"}};
  for (const auto& tag : tags) {
    char value[1024] = "";
    ExtractTag(request, tag[0], tag[1], value, sizeof value);
    if (strchr(value, '/') != nullptr) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qxfuzz::StartFuzzing("request");
  gDictionaryText = qxfuzz::ReadBytes(QX_TEST_DATA "/host/dictionary.txt");
  qxfuzz::SetRegistryString(QX_MAIN_KEY, "Good Mail Addresses", "*@example.com,alice@example.com");
  qxfuzz::SetRegistryString(QX_MAIN_KEY, "Known Spammer Addresses", "trap@example.org,**spam");
  // The update mutex stays null: its locks hold nothing, and the fuzzer
  // never meets the machine-wide mutex of other processes.
  gUpdateMutex = nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string pieces[4];
  qxfuzz::SplitInput(data, size, pieces, 4);
  const std::string& request = pieces[0];
  if (!StaysInFolder(request.c_str())) return -1;
  unsigned switches = pieces[3].empty() ? 0 : (unsigned char)pieces[3][0];

  qxfuzz::WriteBytes(qxfuzz::PathOf("m.eml"), pieces[1].data(), pieces[1].size());
  qxfuzz::WriteBytes(qxfuzz::PathOf("c.txt"), pieces[2].data(), pieces[2].size());
  std::string dictionary = qxfuzz::PathOf("d.txt");
  qxfuzz::WriteBytes(dictionary, gDictionaryText.data(), gDictionaryText.size());

  ResetFilterSettings();
  ResetDictionaryForTests();
  LoadDictionary(&gDictionary, dictionary.c_str());
  gSettings.markupStatus = (switches & 1) ? 0 : 1;
  gSettings.trainingMode = (switches & 2) ? 0 : 1;
  gSettings.hamTolerance = 5;
  gSettings.spamTolerance = 5;
  gTokenizerState.wordsPerToken = (switches & 16) ? 1 : 0;
  if (switches & 4) qxfuzz::SetRegistryDword(QX_MAIN_KEY, "Bayesian-Reload", 1);
  if (switches & 8) qxfuzz::SetRegistryDword(QX_MAIN_KEY, "Bayesian-Save", 1);

  char result[1024];
  memset(result, 'x', sizeof result);
  int32_t length = -7;
  QX_FUZZ_CHECK(ProcessMessageRequest(&gDictionary, request.c_str(), result, &length) == 1);
  if (getenv("QX_FUZZ_VERBOSE") != nullptr) fprintf(stderr, "answer: %s\n", result);
  CheckAnswer(result, length);
  // The same text is a training request whether or not its class is asked.
  TrainingClass trainingClass = QX_CLASS_SPAM;
  bool training = RequestTrainingClass(request.c_str(), &trainingClass);
  QX_FUZZ_CHECK(training == RequestTrainingClass(request.c_str()));
  if (switches & 12) {
    qxfuzz::SetRegistryDword(QX_MAIN_KEY, "Bayesian-Reload", 0);
    qxfuzz::SetRegistryDword(QX_MAIN_KEY, "Bayesian-Save", 0);
  }
  return 0;
}

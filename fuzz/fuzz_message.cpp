// fuzz/fuzz_message.cpp: a message file through the reader and both tokenizers.
// The low bit of the last byte of the input picks the words-per-token setting
// (0 single words, 1 word pairs); the byte stays part of the message. Checked:
// the decoded text stays below 16,000 characters and ends where its length
// says; it agrees with the text of a read to the end of the file on all that
// the tokenizers walk (the first 4,097 characters, or all of it and its
// terminator when it is shorter), so the early stop never changes a token;
// and each tokenizer leaves at most 400 distinct tokens of 3 to 30
// characters, each counted at least once. Each line also goes through the
// line decoders on their own, into buffers of exactly their promised size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "fuzz/fuzz_support.h"
#include "scoring/score.h"

namespace {

MessageTokenList* gList = nullptr;
MessageTokenList* gWhole = nullptr;

void CheckTokens(const MessageTokenList* list) {
  QX_FUZZ_CHECK(list->entriesUsed >= 0 && list->entriesUsed <= QX_MAX_MESSAGE_TOKENS);
  QX_FUZZ_CHECK(list->entriesUsed == list->distinctCount);
  std::set<std::string> seen;
  for (int32_t i = 0; i < list->entriesUsed; i++) {
    const TokenEntry& entry = list->entries[i];
    QX_FUZZ_CHECK(entry.text != nullptr);
    size_t length = strlen(entry.text);
    QX_FUZZ_CHECK(length >= 3 && length <= 30);
    QX_FUZZ_CHECK(seen.insert(entry.text).second);
    QX_FUZZ_CHECK(entry.hamCount + entry.spamCount >= 1);
  }
}

// Each line of the input through the two line decoders and the header
// parameter reader, into heap buffers of exactly the size they promise to
// keep to: quoted-printable never grows a line, base64 writes at most size
// bytes, a parameter value at most size - 1 characters and its terminator.
void DecodeLines(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  for (int n = 0; p < end && n < 64; n++) {
    const char* stop = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)));
    if (stop == nullptr) stop = end;
    std::string line(p, stop);
    line = line.c_str();  // the decoders read up to the first NUL
    p = stop < end ? stop + 1 : end;

    std::unique_ptr<char[]> printable(new char[line.size() + 1]);
    QX_FUZZ_CHECK(DecodeQuotedPrintableLine(line.c_str(), printable.get()) == 1);
    QX_FUZZ_CHECK(strlen(printable.get()) <= line.size());

    // A line of odd length gets half the room, so the short-buffer refusal
    // is reached too.
    size_t room = (line.size() * 3 / 4) >> (line.size() & 1);
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[room + 1]);
    int produced = DecodeBase64Line(line.c_str(), bytes.get(), room);
    QX_FUZZ_CHECK(produced >= -1 && produced <= (int)room);

    for (size_t limit : {(size_t)1, (size_t)8, (size_t)70}) {
      std::unique_ptr<char[]> value(new char[limit]);
      if (GetHeaderParameter(line.c_str(), "boundary=", value.get(), limit) == 1) {
        QX_FUZZ_CHECK(strlen(value.get()) < limit);
      }
    }
  }
}

void StartTokenizing(MessageTokenList* list) {
  list->entriesUsed = 0;
  list->distinctCount = 0;
  list->trainingClass = QX_CLASS_SPAM;
  gTokenizerState.phraseCounter.store(0, std::memory_order_relaxed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qxfuzz::StartFuzzing("message");
  gList = new MessageTokenList;
  gWhole = new MessageTokenList;
  // A few known tokens, so scoring finds some of them.
  std::string dictionary = qxfuzz::ReadBytes(QX_TEST_DATA "/host/dictionary.txt");
  qxfuzz::WriteBytes(qxfuzz::PathOf("dictionary.txt"), dictionary.data(), dictionary.size());
  LoadDictionary(&gDictionary, qxfuzz::PathOf("dictionary.txt").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = qxfuzz::PathOf("message.eml");
  qxfuzz::WriteBytes(path, data, size);
  MessageTokenList* list = gList;
  memset(list, 0, sizeof *list);
  snprintf(list->path, sizeof list->path, "%s", path.c_str());
  gTokenizerState.wordsPerToken = size > 0 ? (data[size - 1] & 1) : 0;

  DecodeLines(data, size);
  QX_FUZZ_CHECK(ReadMessage(list) == 1);
  QX_FUZZ_CHECK(list->textLength >= 0 && list->textLength < QX_MESSAGE_TEXT_LIMIT);
  QX_FUZZ_CHECK((size_t)list->textLength == strnlen(list->text, sizeof list->text));

  MessageTokenList* whole = gWhole;
  memset(whole, 0, sizeof *whole);
  memcpy(whole->path, list->path, sizeof whole->path);
  QX_FUZZ_CHECK(ReadWholeMessage(whole) == 1);
  QX_FUZZ_CHECK(whole->textLength >= 0 && whole->textLength < QX_MESSAGE_TEXT_LIMIT);
  size_t walked = (size_t)whole->textLength + 1;
  if (walked > QX_TOKENIZED_TEXT_LENGTH) walked = QX_TOKENIZED_TEXT_LENGTH;
  QX_FUZZ_CHECK(memcmp(list->text, whole->text, walked) == 0);

  StartTokenizing(list);
  ScoreResult result;
  memset(&result, 0, sizeof result);
  TokenizeForScoring(list, &gTokenizerState, &result);
  CheckTokens(list);
  QX_FUZZ_CHECK(result.wordCount >= list->entriesUsed);
  FreeMessageTokens(list);

  StartTokenizing(list);
  QX_FUZZ_CHECK(TokenizeForTraining(list, &gTokenizerState) == 1);
  CheckTokens(list);
  FreeMessageTokens(list);
  return 0;
}

// dictionary/xml_file.cpp: the XML dictionary file.
// "ELEMENTS" / "ENTRIES" (W ham total, B spam total) / "E" (W ham count,
// B spam count, token text), read as a stream of the elements the load
// takes and written element by element (platform/xml_stream.h), so the
// file is never held whole. Token texts are Windows-1252 in the dictionary
// and UTF-8 in the file; a text that needs more than 30 bytes, or cannot be
// converted, is never stored cut. Every load starts by running the load
// notice (the tokenizers' words-per-token value is 1 after every XML load),
// and its progress dots are printed once the file has been read whole, so
// a file that turns out broken part-way prints none, as before.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "SERVICES/Library/c_locale.h"
#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"
#include "dictionary/counts.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "dictionary/xml_file.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/xml_document.h"
#include "platform/xml_stream.h"

namespace {

const uint32_t kEventId = 0x40000001;
const long kInvalidPointer = (long)0x80004003L;   // E_POINTER
const long kOutOfMemory = (long)0x8007000EL;      // E_OUTOFMEMORY
const long kUnspecified = (long)0x80004005L;      // E_FAIL

// The 31-byte ANSI buffer of the reader: at most 30 characters.
const size_t kEntryTextSize = 31;

std::once_flag gDomVersionChosen;
int gDomVersion = 0;

std::atomic<XmlLoadNotice> gLoadNotice{nullptr};

void ChooseDomVersion() {
  char value[64];
  value[0] = '\0';
  if (ReadSettingString(QX_STORE_KEY, "XML Version", value, sizeof(value)) != 1) value[0] = '\0';
  value[sizeof(value) - 1] = '\0';
  if (value[0] == '4') {
    gDomVersion = 4;
  } else if (value[0] == '6') {
    gDomVersion = 6;
  } else {
    gDomVersion = 3;
  }
}

const char* CodeMeaning(long code) {
  switch (code) {
    case kInvalidPointer: return "Invalid pointer";
    case kOutOfMemory: return "Not enough memory resources are available to complete this operation.";
    case kUnspecified: return "Unspecified error";
    default: return "Unknown error";
  }
}

// The five lines of an error raised by the document object.
void PrintComError(long code, const char* source, const char* description) {
  printf("Error:\n");
  printf("Code = %08lx\n", (unsigned long)(uint32_t)code);
  printf("Code meaning = %s\n", CodeMeaning(code));
  printf("Source = %s\n", source ? source : "(null)");
  printf("Error Description = %s\n", description ? description : "(null)");
}

// What the load takes: the totals of the first "ENTRIES" of an "ELEMENTS",
// and every "E" anywhere below such an "ENTRIES", with its W and B and text.
const QxXmlSelection kSelections[2] = {
    {"//ELEMENTS/ENTRIES", true, {"W", "B"}, 0},
    {"//ELEMENTS/ENTRIES//E", false, {"W", "B"}, kEntryTextSize * 4},
};
enum { kTotals = 0, kEntry = 1 };

// A count or total held in attribute a (0 W, 1 B), as a decimal; a missing
// attribute reads as 0. A count is never negative and fits 31 bits: a
// negative value reads as 0 and one above 2,147,483,647 as 2,147,483,647.
int32_t ReadNumber(const QxXmlSelected* element, int a) {
  if (!element->hasAttribute[a]) return 0;
  return CountInRange(QxParseDecimal(element->attribute[a].c_str()));
}

struct LoadProgress {
  TokenDictionary* dictionary;
  long dots;     // entries taken, one progress dot each
};

// Takes one element the reader hands out; a null one drops what was taken.
void TakeElement(void* context, const QxXmlSelected* element) {
  LoadProgress* progress = static_cast<LoadProgress*>(context);
  TokenDictionary* dictionary = progress->dictionary;
  if (element == nullptr) {
    ClearDictionary(dictionary);
    progress->dots = 0;
    return;
  }
  if (element->selection == kTotals) {
    dictionary->hamTotal = ReadNumber(element, 0);
    dictionary->spamTotal = ReadNumber(element, 1);
    return;
  }
  int32_t hamCount = ReadNumber(element, 0);
  int32_t spamCount = ReadNumber(element, 1);
  if ((int64_t)hamCount + (int64_t)spamCount < 3) return;
  if (!element->hasText) return;
  char text[kEntryTextSize];
  long length = QxUtf8ToAnsi(element->text.c_str(), text, sizeof(text));
  if (length < 3) return;
  LoadedToken record;
  memcpy(record.text, text, (size_t)length + 1);
  record.length = (int32_t)length;
  record.hamCount = hamCount;
  record.spamCount = spamCount;
  // A table that is already full counts the token as dropped.
  InsertLoadedToken(dictionary, &record);
  progress->dots++;
}

void PrintDots(long count) {
  char dots[1024];
  memset(dots, '.', sizeof(dots));
  while (count > 0) {
    size_t now = count < (long)sizeof(dots) ? (size_t)count : sizeof(dots);
    fwrite(dots, 1, now, stdout);
    count -= (long)now;
  }
}

// The four lines of a file the reader could not take.
void PrintParseError(const QxXmlParseError& error) {
  printf("Error:\n");
  printf("Code = 0x%x\n", (unsigned)error.code);
  printf("Source = Line : %ld; Char : %ld\n", error.line, error.column);
  printf("Error Description = %s\n", error.reason.c_str());
}

// XML 1.0 carries no character from U+0001 to U+001F but tab, line feed and
// carriage return, so a token holding one would make the file unreadable.
bool XmlCanCarry(const char* text) {
  for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
    if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r') return false;
  }
  return true;
}

// Converts an ANSI text for the document; false when it cannot be.
bool ToDocumentText(const char* ansi, std::vector<char>* utf8) {
  size_t length = strlen(ansi);
  utf8->resize(length * 3 + 1);
  return QxAnsiToUtf8(ansi, utf8->data(), utf8->size()) >= 0;
}

}  // namespace

XmlLoadScratch gXmlLoadScratch = {nullptr};

void SetXmlLoadNotice(XmlLoadNotice notice) { gLoadNotice.store(notice); }

int ChosenDomVersion() { return gDomVersion; }

void ReleaseXmlHandles() {
  delete gXmlLoadScratch.document;
  gXmlLoadScratch.document = nullptr;
}

void ReportDomFailure(const char* message) {
  uint32_t error = QxLastError();
  char executable[QX_PATH_SIZE];
  QxExecutablePath(executable, sizeof(executable));
  char line[256];
  // A long executable path is cut to the 256-byte line.
  if (snprintf(line, sizeof(line), "%s (%s) error: %d", "Spam Filter", executable, (int)error) < 0) {
    line[0] = '\0';
  }
  QxReportEvent("Quorvex", kEventId, line, message ? message : "");
}

QxXmlDocument* CreateDomDocument(const char* failureMessage) {
  std::call_once(gDomVersionChosen, ChooseDomVersion);
  QxXmlDocument* document = new (std::nothrow) QxXmlDocument(gDomVersion);
  long code = kOutOfMemory;
  if (document != nullptr) {
    if (document->ok()) return document;
    code = document->error();
    delete document;
  }
  char message[512];
  snprintf(message, sizeof(message), "[%d] Error creating DOM instance", (int)code);
  ReportDomFailure(message);
  if (failureMessage != nullptr && failureMessage[0] != '\0') printf("%s\n", failureMessage);
  return nullptr;
}

// Writes the entries of the slots in use through writer; false once a
// write failed. A text that cannot be converted is left out with a word.
static bool WriteEntries(TokenDictionary* dictionary, QxXmlWriter* writer) {
  char ham[16];
  char spam[16];
  snprintf(ham, sizeof(ham), "%ld", (long)dictionary->hamTotal);
  snprintf(spam, sizeof(spam), "%ld", (long)dictionary->spamTotal);
  if (!writer->startElement("ELEMENTS") || !writer->startElement("ENTRIES") ||
      !writer->attribute("W", ham) || !writer->attribute("B", spam)) {
    return false;
  }
  int32_t slots = dictionary->slotsInUse;
  if (slots > QX_DICTIONARY_SLOTS) slots = QX_DICTIONARY_SLOTS;
  std::vector<char> converted;
  for (int32_t i = 0; i < slots; i++) {
    const DictionarySlot& slot = dictionary->slots[i];
    if (slot.inUse != 1 || slot.text == nullptr || strlen(slot.text) < 3) continue;
    if (!XmlCanCarry(slot.text)) continue;
    if (!ToDocumentText(slot.text, &converted)) {
      printf("Unknown error!");
      continue;
    }
    snprintf(ham, sizeof(ham), "%ld", (long)slot.hamCount);
    snprintf(spam, sizeof(spam), "%ld", (long)slot.spamCount);
    if (!writer->startElement("E") || !writer->attribute("W", ham) ||
        !writer->attribute("B", spam) || !writer->text(converted.data()) ||
        !writer->endElement()) {
      return false;
    }
  }
  return true;
}

bool SaveXmlDictionary(TokenDictionary* dictionary) {
  QxXmlDocument* document = CreateDomDocument("Unable to load MSXML Library");
  if (document == nullptr) {
    printf("XML Lib error or COM not Init\n");
    return false;
  }
  bool saved;
  {
    QxXmlWriter writer(document, dictionary->path);
    saved = writer.ok() && WriteEntries(dictionary, &writer) && writer.finish();
    if (!saved) {
      printf("Unable to save the XML dictionary %s (%s)\n", dictionary->path,
             writer.failure().c_str());
    }
  }
  delete document;
  return saved;
}

int LoadXmlDictionary(TokenDictionary* dictionary) {
  printf("Loading Dictionary..\n");
  // A load that stopped early may have left its document behind.
  ReleaseXmlHandles();
  QxXmlDocument* document = CreateDomDocument("Unable to load MSXML Library");
  gXmlLoadScratch.document = document;
  XmlLoadNotice notice = gLoadNotice.load();
  if (notice != nullptr) notice();

  LoadProgress progress = {dictionary, 0};
  QxXmlParseError error{0, 0, 0, std::string()};
  bool read = false;
  if (document == nullptr) {
    PrintComError(kInvalidPointer, nullptr, nullptr);
  } else {
    read = QxXmlReadSelected(document, dictionary->path, kSelections, 2, TakeElement, &progress,
                             &error);
    // What was taken before a fault is not the file.
    if (!read) {
      ClearDictionary(dictionary);
      PrintParseError(error);
    }
  }
  if (!read) {
    // A file that is there but could not be read must survive the next save;
    // a missing one is simply an empty dictionary.
    if (QxFileExists(dictionary->path) || QxIsDirectory(dictionary->path)) {
      MarkDictionaryUnreadable(dictionary);
    }
    ReleaseXmlHandles();
    return 0;
  }
  PrintDots(progress.dots);
  dictionary->tokenCount = dictionary->slotsInUse;
  ReleaseXmlHandles();
  printf("\nLoading Dictionary Completed. (%ld)\n", (long)dictionary->slotsInUse);
  return 1;
}

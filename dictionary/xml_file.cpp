// dictionary/xml_file.cpp: the XML dictionary file.
// "ELEMENTS" / "ENTRIES" (W ham total, B spam total) / "E" (W ham count,
// B spam count, token text), read and written through the platform's XML
// document object. Token texts are Windows-1252 in the dictionary and UTF-8
// in the file; a text that needs more than 30 bytes, or cannot be converted,
// is never stored cut. The words-per-token value is 1 after every XML load.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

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

namespace {

const uint32_t kEventId = 0x40000001;
const long kInvalidPointer = (long)0x80004003L;   // E_POINTER
const long kOutOfMemory = (long)0x8007000EL;      // E_OUTOFMEMORY
const long kUnspecified = (long)0x80004005L;      // E_FAIL

// The 31-byte ANSI buffer of the reader: at most 30 characters.
const size_t kEntryTextSize = 31;

std::once_flag gDomVersionChosen;
int gDomVersion = 0;

typedef std::vector<QxXmlNode> EntryList;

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

// A signed decimal as the document holds it: leading white space, an
// optional sign, digits up to the first other character; no digits read as
// 0. A count is never negative and fits 31 bits: a negative value reads as
// 0 and one above 2,147,483,647 as 2,147,483,647.
int32_t ParseDecimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') p++;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    p++;
  }
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    if (value <= (int64_t)INT32_MAX + 1) value = value * 10 + (*p - '0');
    p++;
  }
  if (negative) value = -value;
  return CountInRange(value);
}

// A missing element or attribute reads as 0.
int32_t ReadNumber(QxXmlDocument* document, QxXmlNode element, const char* name) {
  std::string value;
  if (element == nullptr || !document->getAttribute(element, name, &value)) return 0;
  return ParseDecimal(value.c_str());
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

int ChosenDomVersion() { return gDomVersion; }

void ReleaseXmlHandles(TokenDictionary* dictionary) {
  if (dictionary == nullptr) return;
  delete static_cast<EntryList*>(dictionary->entryList);
  dictionary->entryList = nullptr;
  delete static_cast<QxXmlDocument*>(dictionary->document);
  dictionary->document = nullptr;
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

QxXmlNode LoadXmlDocument(QxXmlDocument* document, const char* path) {
  if (document == nullptr) {
    PrintComError(kInvalidPointer, nullptr, nullptr);
    return nullptr;
  }
  if (document->load(path)) {
    QxXmlNode root = document->documentElement();
    if (root != nullptr) return root;
  }
  const QxXmlParseError& error = document->parseError();
  printf("Error:\n");
  printf("Code = 0x%x\n", (unsigned)error.code);
  printf("Source = Line : %ld; Char : %ld\n", error.line, error.column);
  printf("Error Description = %s\n", error.reason.c_str());
  return nullptr;
}

QxXmlNode CreateRootElement(QxXmlDocument* document) {
  if (document == nullptr) return nullptr;
  QxXmlNode root = document->createElement("ELEMENTS");
  if (root == nullptr || !document->appendChild(nullptr, root)) return nullptr;
  return root;
}

QxXmlNode AppendElement(QxXmlDocument* document, QxXmlNode parent, const char* name,
                        const char* attribute1, const char* value1,
                        const char* attribute2, const char* value2, const char* text) {
  if (document == nullptr || parent == nullptr) {
    PrintComError(kInvalidPointer, nullptr, nullptr);
    return nullptr;
  }
  QxXmlNode element = document->createElement(name);
  bool done = element != nullptr;
  if (done && attribute1 != nullptr) done = document->setAttribute(element, attribute1, value1);
  if (done && attribute2 != nullptr) done = document->setAttribute(element, attribute2, value2);
  if (done && text != nullptr) {
    std::vector<char> converted;
    if (!ToDocumentText(text, &converted)) {
      printf("Unknown error!");
      return nullptr;
    }
    done = document->setText(element, converted.data());
  }
  if (done) done = document->appendChild(parent, element);
  if (!done) {
    PrintComError(kOutOfMemory, nullptr, nullptr);
    return nullptr;
  }
  return element;
}

int SaveXmlDictionary(TokenDictionary* dictionary) {
  QxXmlDocument* document = CreateDomDocument("Unable to load MSXML Library");
  QxXmlNode root = CreateRootElement(document);
  if (document == nullptr || root == nullptr) {
    printf("XML Lib error or COM not Init\n");
    delete document;
    return 0;
  }
  char ham[16];
  char spam[16];
  snprintf(ham, sizeof(ham), "%ld", (long)dictionary->hamTotal);
  snprintf(spam, sizeof(spam), "%ld", (long)dictionary->spamTotal);
  AppendElement(document, root, "ENTRIES", "W", ham, "B", spam, nullptr);
  QxXmlNode entries = document->selectSingleNode("//ELEMENTS//ENTRIES");
  if (entries == nullptr) {
    printf("Unable to save the XML dictionary %s (the entry list could not be made)\n",
           dictionary->path);
    delete document;
    return 0;
  }
  int32_t slots = dictionary->slotsInUse;
  if (slots > QX_DICTIONARY_SLOTS) slots = QX_DICTIONARY_SLOTS;
  for (int32_t i = 0; i < slots; i++) {
    const DictionarySlot& slot = dictionary->slots[i];
    if (slot.inUse != 1 || slot.text == nullptr || strlen(slot.text) < 3) continue;
    if (!XmlCanCarry(slot.text)) continue;
    snprintf(ham, sizeof(ham), "%ld", (long)slot.hamCount);
    snprintf(spam, sizeof(spam), "%ld", (long)slot.spamCount);
    AppendElement(document, entries, "E", "W", ham, "B", spam, slot.text);
  }
  if (!document->save(dictionary->path)) {
    printf("Unable to save the XML dictionary %s (%s)\n", dictionary->path,
           document->saveFailure().c_str());
    delete document;
    return 0;
  }
  delete document;
  return 1;
}

int LoadXmlDictionary(TokenDictionary* dictionary) {
  printf("Loading Dictionary..\n");
  // A load that stopped early may have left its document behind.
  ReleaseXmlHandles(dictionary);
  QxXmlDocument* document = CreateDomDocument("Unable to load MSXML Library");
  dictionary->document = document;
  dictionary->wordsPerToken = 1;
  dictionary->phraseCounter.store(0, std::memory_order_relaxed);

  if (LoadXmlDocument(document, dictionary->path) == nullptr) {
    // A file that is there but could not be read must survive the next save;
    // a missing one is simply an empty dictionary.
    if (QxFileExists(dictionary->path) || QxIsDirectory(dictionary->path)) {
      MarkDictionaryUnreadable(dictionary);
    }
    ReleaseXmlHandles(dictionary);
    return 0;
  }

  QxXmlNode totals = document->selectSingleNode("//ELEMENTS/ENTRIES");
  dictionary->hamTotal = ReadNumber(document, totals, "W");
  dictionary->spamTotal = ReadNumber(document, totals, "B");

  EntryList* entries = new EntryList(document->selectNodes("//ELEMENTS/ENTRIES//E"));
  dictionary->entryList = entries;
  long count = (long)entries->size();
  for (long i = 0; i < count; i++) {
    QxXmlNode entry = (*entries)[(size_t)i];
    int32_t hamCount = ReadNumber(document, entry, "W");
    int32_t spamCount = ReadNumber(document, entry, "B");
    if ((int64_t)hamCount + (int64_t)spamCount < 3) continue;
    std::string utf8;
    if (!document->boundedText(entry, kEntryTextSize * 4, &utf8)) continue;
    char text[kEntryTextSize];
    long length = QxUtf8ToAnsi(utf8.c_str(), text, sizeof(text));
    if (length < 3) continue;
    LoadedToken record;
    memcpy(record.text, text, (size_t)length + 1);
    record.length = (int32_t)length;
    record.hamCount = hamCount;
    record.spamCount = spamCount;
    // A table that is already full counts the token as dropped.
    InsertLoadedToken(dictionary, &record);
    printf(".");
  }
  dictionary->tokenCount = dictionary->slotsInUse;
  ReleaseXmlHandles(dictionary);
  printf("\nLoading Dictionary Completed. (%ld)\n", (long)dictionary->slotsInUse);
  return 1;
}

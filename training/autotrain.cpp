// training/autotrain.cpp: automatic training from the MTA's command file.
// Ham is tried first (a good sender who authenticated), then spam (a known
// spammer address among the recipients); each only while its balance rule
// allows, and the command file is not opened for a rule the balance refuses.
// The address lists are read from the registry at every decision, so an
// administrator's change counts from the next message.
#include <cstdint>
#include <cstring>

#include "SERVICES/Library/c_locale.h"
#include "SERVICES/Library/dictionary_lock.h"
#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"
#include "SERVICES/Library/text_utils.h"
#include "SERVICES/Library/xSharedLock.h"
#include "dictionary/dictionary.h"
#include "platform/files.h"
#include "training/autotrain.h"
#include "training/learn.h"

#define QX_ADDRESS_LIST_SIZE 2048
#define QX_COMMAND_LINE_SIZE 25000
#define QX_TAG_VALUE_SIZE 1024

static const char kAddressSeparators[] = "\r\n,;";

// The two message totals, read under the dictionary lock.
static void ReadTotals(TokenDictionary* dictionary, uint32_t* ham, uint32_t* spam) {
  xSharedLock hold(&gDictionaryLock);
  *ham = (uint32_t)dictionary->hamTotal;
  *spam = (uint32_t)dictionary->spamTotal;
}

// The balance rules compare unsigned totals; the sums wrap modulo 2^32.
int MayTrainHam(TokenDictionary* dictionary) {
  if (dictionary == nullptr) return 0;
  uint32_t ham, spam;
  ReadTotals(dictionary, &ham, &spam);
  return ham <= spam + gSettings.hamTolerance ? 1 : 0;
}

int MayTrainSpam(TokenDictionary* dictionary) {
  if (dictionary == nullptr) return 0;
  uint32_t ham, spam;
  ReadTotals(dictionary, &ham, &spam);
  return spam <= ham + gSettings.spamTolerance ? 1 : 0;
}

// The authentication status, a decimal as atoi reads it; a number beyond the
// 32-bit range stays at its bound.
static int32_t ParseStatus(const char* text) {
  int64_t value = QxParseDecimal(text);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return (int32_t)value;
}

// One list from the registry; a value that cannot be read or does not fit
// is the empty list.
static void ReadAddressList(const char* name, char* list, size_t size) {
  list[0] = '\0';
  if (!ReadRegistryString(QX_MAIN_KEY, name, size, list)) list[0] = '\0';
  list[size - 1] = '\0';
}

// True when some entry of the list (count entries, comma-separated, taken
// exactly as written) matches the address text.
static bool ListMatches(const char* list, int count, const char* address, char* field,
                        size_t fieldSize) {
  for (int i = 1; i <= count; i++) {
    field[0] = '\0';
    GetField(list, ",", i, field, fieldSize, 0);
    if (MatchAddressPattern(address, field, kAddressSeparators)) return true;
  }
  return false;
}

// Reads the next line of the command file into line (at most 24,999
// characters; a longer line comes in pieces) without its line feed.
static bool ReadCommandLine(QxInput input, char* line, size_t size) {
  size_t length = QxReadLine(input, line, size);
  if (length == 0) return false;
  if (line[length - 1] == '\n') line[length - 1] = '\0';
  return true;
}

int IsGoodSender(const char* commandFile) {
  char list[QX_ADDRESS_LIST_SIZE];
  ReadAddressList("Good Mail Addresses", list, sizeof list);
  int count = CountFields(list, ",");
  if (commandFile == nullptr) return 0;
  QxInput input = QxOpenInput(commandFile, QX_READ_TEXT);
  if (input == nullptr) return 0;

  char line[QX_COMMAND_LINE_SIZE];
  char field[QX_COMMAND_LINE_SIZE];
  bool senderMatched = false;
  int32_t status = 0;
  while (ReadCommandLine(input, line, sizeof line)) {
    const char* sender = strstr(line, "Sender=");
    if (sender != nullptr && !senderMatched) {
      senderMatched = ListMatches(list, count, sender + strlen("Sender="), field, sizeof field);
    }
    const char* authentication = strstr(line, "AuthenticationStatus=");
    if (authentication != nullptr) {
      status = ParseStatus(authentication + strlen("AuthenticationStatus="));
    }
    if (senderMatched && status == 1) break;
  }
  QxCloseInput(input);
  return (senderMatched && status == 1) ? 1 : 0;
}

int IsKnownSpammerRecipient(const char* commandFile) {
  char list[QX_ADDRESS_LIST_SIZE];
  ReadAddressList("Known Spammer Addresses", list, sizeof list);
  int count = CountFields(list, ",");
  if (commandFile == nullptr) return 0;
  QxInput input = QxOpenInput(commandFile, QX_READ_TEXT);
  if (input == nullptr) return 0;

  char line[QX_COMMAND_LINE_SIZE];
  char field[QX_COMMAND_LINE_SIZE];
  bool matched = false;
  while (!matched && ReadCommandLine(input, line, sizeof line)) {
    const char* recipients = strstr(line, "Recipients=");
    if (recipients != nullptr) {
      matched = ListMatches(list, count, recipients + strlen("Recipients="), field, sizeof field);
    }
  }
  QxCloseInput(input);
  return matched ? 1 : 0;
}

int AutoTrain(TokenDictionary* dictionary, const char* request) {
  char commandFile[QX_TAG_VALUE_SIZE] = "";
  char fileName[QX_TAG_VALUE_SIZE] = "";
  if (request != nullptr) {
    ExtractTag(request, "<CMDFILE>", "</CMDFILE>", commandFile, sizeof commandFile);
    ExtractTag(request, "<FILENAME>", "</FILENAME>", fileName, sizeof fileName);
  }
  if (MayTrainHam(dictionary) && IsGoodSender(commandFile)) {
    TrainHam(dictionary, fileName);
    return 1;
  }
  if (MayTrainSpam(dictionary) && IsKnownSpammerRecipient(commandFile)) {
    TrainSpam(dictionary, fileName);
  }
  return 1;
}

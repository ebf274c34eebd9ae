// fuzz/fuzz_address.cpp: address lists, an address and a command file.
// The input is cut at NUL bytes: the address list (comma-separated, as the
// registry holds it), the address text, then the command file. Each list
// entry goes through MatchAddressPattern with the address; the list is then
// stored as both registry lists and the command file goes through
// IsGoodSender and IsKnownSpammerRecipient. Checked: "*" matches every text,
// an entry without asterisks matches its own text in any letter case, and
// the command-file answers are 0 or 1.
#include <cstdint>
#include <string>
#include <vector>

#include "SERVICES/Library/text_utils.h"
#include "fuzz/fuzz_support.h"
#include "host/settings.h"
#include "training/autotrain.h"

namespace {

const char kSeparators[] = "\r\n,;";

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  }
  return out;
}

void CheckEntry(const std::string& address, const char* entry) {
  int matched = MatchAddressPattern(address.c_str(), entry, kSeparators);
  QX_FUZZ_CHECK(matched == 0 || matched == 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qxfuzz::StartFuzzing("address");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string pieces[3];
  qxfuzz::SplitInput(data, size, pieces, 3);
  const std::string& list = pieces[0];
  const std::string& address = pieces[1];

  int count = CountFields(list.c_str(), ",");
  QX_FUZZ_CHECK(count >= 0);
  std::vector<char> field(list.size() + 2);
  for (int i = 1; i <= count && i <= 64; i++) {
    field[0] = '\0';
    GetField(list.c_str(), ",", i, field.data(), field.size(), 0);
    QX_FUZZ_CHECK(strlen(field.data()) < field.size());
    CheckEntry(address, field.data());
  }
  QX_FUZZ_CHECK(MatchAddressPattern(address.c_str(), "*", kSeparators) == 1);
  if (!address.empty() && address.find('*') == std::string::npos) {
    QX_FUZZ_CHECK(MatchAddressPattern(address.c_str(), address.c_str(), kSeparators) == 1);
    QX_FUZZ_CHECK(MatchAddressPattern(Upper(address).c_str(), address.c_str(), kSeparators) == 1);
  }

  // The command-file half: skipped for a list the registry refuses anyway.
  if (list.size() < 2048) {
    qxfuzz::SetRegistryString(QX_MAIN_KEY, "Good Mail Addresses", list);
    qxfuzz::SetRegistryString(QX_MAIN_KEY, "Known Spammer Addresses", list);
    std::string command = qxfuzz::PathOf("c.txt");
    qxfuzz::WriteBytes(command, pieces[2].data(), pieces[2].size());
    int good = IsGoodSender(command.c_str());
    int spammer = IsKnownSpammerRecipient(command.c_str());
    QX_FUZZ_CHECK(good == 0 || good == 1);
    QX_FUZZ_CHECK(spammer == 0 || spammer == 1);
  }
  return 0;
}

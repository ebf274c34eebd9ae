// milter/command_file.cpp: writing the command file of one message.
// Addresses arrive from the mail server without line ends; any CR or LF in
// one would start a line of its own for the reader, so they are dropped.
#include <string>
#include <vector>

#include "milter/command_file.h"
#include "milter/spool.h"

namespace {

void AppendLine(std::string* out, const char* marker, const std::string& value) {
  *out += marker;
  for (char c : value) {
    if (c != '\r' && c != '\n') *out += c;
  }
  *out += "\r\n";
}

}  // namespace

bool WriteCommandFile(SpoolFile* file, const std::string& sender,
                      const std::vector<std::string>& recipients, bool authenticated) {
  SpoolCreate(file, "c");
  std::string text;
  AppendLine(&text, "Sender=", sender);
  for (const std::string& recipient : recipients) AppendLine(&text, "Recipients=", recipient);
  text += authenticated ? "AuthenticationStatus=1\r\n" : "AuthenticationStatus=0\r\n";
  SpoolAppend(file, text.data(), text.size());
  return SpoolFinish(file, false);
}

// milter/command_file.h: the command file that the filter's automatic
// training reads beside each message: "Sender=", one "Recipients=" line per
// recipient (so no line nears the 24,999-character limit of the reader) and
// "AuthenticationStatus=" (1 when the mail server says the sender logged in).
#pragma once

#include <string>
#include <vector>

#include "milter/spool.h"

// Writes and closes the file; false when it could not be written.
bool WriteCommandFile(SpoolFile* file, const std::string& sender,
                      const std::vector<std::string>& recipients, bool authenticated);

// milter/daemon.h: qxmilter from start to stop.
// Start: socket (made while still root), identity, spool and training
// folders, the filter library; run: libmilter's loop until SIGTERM or
// SIGINT; stop: no new message, the messages in hand finished, QX_CleanUp
// (which saves the dictionary in training mode), the spool swept.
#pragma once

#include <string>

struct MilterOptions {
  std::string socket;      // -p: unix:/path, local:/path or inet:PORT@HOST
  std::string library;     // --library; empty: libqxbayes.so beside the program
  std::string init;        // --init: the QX_Initialize request
  std::string user;        // --user: the account to run as once the socket exists
  std::string spool = "/run/qxmilter";   // tmpfs: the files live for one message
  bool logToStderr = false;
  int stopSeconds = 20;    // longest wait for the messages in hand at a stop
};

// The process's exit status.
int RunMilter(const MilterOptions& options);

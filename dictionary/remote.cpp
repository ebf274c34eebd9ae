// dictionary/remote.cpp: the remote form of the dictionary path ("HTTP://").
// Only the socket library is started and stopped; nothing is read or written.
// The library is cleaned up only as often as a remote load of ours started
// it, so a save never shuts down the host's own use of the sockets.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "platform/system.h"

// Successful starts not yet matched by a clean-up.
static std::atomic<int32_t> gSocketStarts{0};

int OpenRemoteDictionary(TokenDictionary* dictionary) {
  (void)dictionary;
  printf("Initiating Shared Dictionary Service with Remote Quorvex Content Analysis Service\n");
  if (QxSocketStartup() == 0) gSocketStarts.fetch_add(1);
  printf("Opened Session Quorvex Content Analysis Service\n");
  return 0;
}

int CloseRemoteDictionary(TokenDictionary* dictionary) {
  (void)dictionary;
  printf("Closing Session Quorvex Content Analysis Service\n");
  int32_t outstanding = gSocketStarts.load();
  while (outstanding > 0 &&
         !gSocketStarts.compare_exchange_weak(outstanding, outstanding - 1)) {
  }
  if (outstanding > 0) QxSocketCleanup();
  printf("Closed Session Quorvex Content Analysis Service\n");
  return 0;
}

int32_t OutstandingSocketStarts() { return gSocketStarts.load(); }

void ResetRemoteSessions() {
  int32_t outstanding = gSocketStarts.exchange(0);
  for (int32_t i = 0; i < outstanding; i++) QxSocketCleanup();
}

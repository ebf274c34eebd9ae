// dictionary/redis_form.cpp: the dictionary shared through Redis.
// Keys of a dictionary NAME: "qx:NAME:stream" (one entry per learned message:
// id, class H or S, tokens "text<TAB>count<TAB>..."), "qx:NAME:seen:ID" (the
// entry ids already in the stream, kept a week, so that a retry after a lost
// reply is not counted twice), "qx:NAME:snapshot" (a hash: the table as
// text, the stream id it includes, its generation and the trim point) and
// "qx:NAME:lock" (who writes the snapshot). The stream is trimmed behind the
// previous snapshot only, so a process a little behind still finds every
// entry; one further behind adopts the snapshot. A cleansing publishes its
// purged table as a snapshot of a new generation, which every process then
// adopts, so no two processes diverge. While Redis is away learned messages
// wait in the outbox and in the journal file (appended and synced when
// learned), and go out when it is back; the entry ids make the retry count
// once. Through Sentinel the master is asked for at every connect, and an
// entry leaves the journal only once WAIT says a replica has it. After
// Redis lost everything, the holder of the lock writes the snapshot again
// and every other process adopts it. In the
// library every network call is made by the sync thread (a request only
// wakes it), which takes the dictionary lock exclusive to apply what it
// read. The back end's state that the thread shares with loads and saves
// is touched under the dictionary lock too (never the update mutex: a load
// runs inside the dictionary lock, and the update mutex goes before it);
// the connection under the sync lock alone, which is only ever tried,
// never waited for, so no lock order can close a circle. The lock order
// below the dictionary lock: journal lock, outbox lock, the thread's lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SERVICES/Library/c_locale.h"
#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"
#include "SERVICES/Library/text_utils.h"
#include "SERVICES/Library/dictionary_lock.h"
#include "SERVICES/Library/xMutexLock.h"
#include "dictionary/counts.h"
#include "dictionary/dictionary.h"
#include "dictionary/node_hash.h"
#include "dictionary/persistence.h"
#include "dictionary/shared_form.h"
#include "platform/append_file.h"
#include "platform/files.h"
#include "platform/redis_client.h"
#include "platform/system.h"

namespace {

const int kTimeoutMs = 500;
const long kPollMs = 50;            // the sync thread reads the stream this often
const long kRetryMs = 1000;         // Redis away: the next try
const size_t kReadCount = 1000;     // stream entries per read
const size_t kSendBatch = 200;      // entries per pipelined send
const int64_t kSnapshotEvery = 5000;
const size_t kRecentApplied = 20000;
const long kReplicaWaitMs = 200;
const int kCompactEvery = 256;      // entries done before the journal is rewritten    // WAIT for a replica's copy of what was sent
const char kSeenSeconds[] = "604800";

// Adds an entry unless its id is already in the stream.
const char kAddScript[] =
    "if redis.call('SET', KEYS[2], '1', 'NX', 'EX', ARGV[1]) then "
    "return redis.call('XADD', KEYS[1], '*', 'id', ARGV[2], 'c', ARGV[3], 't', ARGV[4]) end "
    "return 0";
// Writes a snapshot unless the one there is newer (a later generation, or
// the same one at a later stream id), and trims the stream behind the older
// of the two.
const char kSnapshotScript[] =
    "local function later(a, b) "
    "local am, as = string.match(a, '(%d+)-(%d+)') local bm, bs = string.match(b, '(%d+)-(%d+)') "
    "am, as, bm, bs = tonumber(am), tonumber(as), tonumber(bm), tonumber(bs) "
    "return am > bm or (am == bm and as > bs) end "
    "local cur = redis.call('HGET', KEYS[1], 'id') "
    "local curgen = tonumber(redis.call('HGET', KEYS[1], 'gen') or '0') "
    "local gen = tonumber(ARGV[2]) "
    "if cur and (gen < curgen or (gen == curgen and not later(ARGV[1], cur))) then return 0 end "
    "local trim = ARGV[1] "
    "if cur and later(trim, cur) then trim = cur end "
    "redis.call('HSET', KEYS[1], 'id', ARGV[1], 'gen', ARGV[2], 'data', ARGV[3], 'trim', trim) "
    "redis.call('XTRIM', KEYS[2], 'MINID', trim) "
    "return 1";
const char kUnlockScript[] =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

struct Entry {
  std::string id;
  char trainingClass;     // 'H' or 'S'
  std::string tokens;     // text TAB count TAB ...
  bool journaled;
  bool sent;              // Redis has taken it, on the connection open now
  bool readBack = false;  // the stream holds it
  bool durable = false;   // a replica has it too (always, without Sentinel)
};

struct SharedState {
  std::atomic<bool> active{false};
  char path[QX_PATH_SIZE];
  char host[256];        // the server, or with Sentinel the master it named last
  int port = 6379;
  // With Sentinel: the Sentinels to ask and the master's name.
  std::vector<std::string> sentinelHosts;
  std::vector<int> sentinelPorts;
  std::string masterName;
  size_t replicas = 0;   // the master's replicas when this connection was made
  std::string stream, snapshot, lock, seen;
  char journal[QX_PATH_SIZE];
  char ownJournal[QX_PATH_SIZE + 64];
  // Under the dictionary lock (exclusive to change).
  uint64_t epoch = 0;
  std::string lastApplied = "0-0";
  long long generation = 0;
  bool caughtUp = false;
  int64_t appliedSinceSnapshot = 0;
  // Redis lost what it had: the snapshot is to be written again, by
  // whichever process takes the lock; every other re-reads it.
  bool rewriteWanted = false;
  // Ids of the entries whose counts the table holds, the latest last: a
  // rewritten snapshot marks them seen, so a resend of one counts nothing.
  std::deque<std::string> recentApplied;
  bool newGeneration = false;
  // The journal file: appends and rewrites under the journal lock, which is
  // taken before the outbox lock.
  std::mutex journalLock;
  int journalDone = 0;   // entries done since the journal was last rewritten
  // Under the outbox lock.
  std::mutex outboxLock;
  std::deque<Entry> outbox;
  // Under the sync lock.
  std::mutex syncLock;
  QxRedis connection = nullptr;
  bool downReported = false;
  std::atomic<long> nextTryMs{0};
  std::string idPrefix;
  std::atomic<uint64_t> sequence{0};
};

SharedState gShared;

// The library's sync thread: every network call of a process that runs the
// filter is made here, so no request ever waits on Redis. Requests only wake
// it (a learned message, a save); it also wakes by itself every poll.
struct SyncThread {
  std::mutex lock;
  std::condition_variable wake;
  std::thread thread;
  bool running = false;   // under lock
  bool stop = false;      // under lock
  bool kicked = false;    // under lock
  bool saveAsked = false; // under lock
};

SyncThread gSyncThread;

bool SyncThreadRunning() {
  std::lock_guard<std::mutex> guard(gSyncThread.lock);
  return gSyncThread.running;
}

void KickSyncThread(bool save) {
  std::lock_guard<std::mutex> guard(gSyncThread.lock);
  if (!gSyncThread.running) return;
  gSyncThread.kicked = true;
  gSyncThread.saveAsked = gSyncThread.saveAsked || save;
  gSyncThread.wake.notify_one();
}

// A name of letters, digits and "._-", of 1 to 200 characters.
bool PlainName(const char* name, size_t length) {
  if (length == 0 || length > 200) return false;
  for (size_t i = 0; i < length; i++) {
    char c = name[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// HOST[:PORT] between from and to; the port given when there is none.
bool ParseEndpoint(const char* from, const char* to, int defaultPort, std::string* host,
                   int* port) {
  const char* colon = (const char*)memchr(from, ':', (size_t)(to - from));
  const char* hostEnd = colon != nullptr ? colon : to;
  size_t hostLength = (size_t)(hostEnd - from);
  if (hostLength == 0 || hostLength >= sizeof gShared.host) return false;
  host->assign(from, hostLength);
  *port = defaultPort;
  if (colon == nullptr) return true;
  long number = 0;
  for (const char* p = colon + 1; p < to; p++) {
    if (*p < '0' || *p > '9' || number > 65535) return false;
    number = number * 10 + (*p - '0');
  }
  if (number <= 0 || number > 65535) return false;
  *port = (int)number;
  return true;
}

// redis://HOST[:PORT]/NAME, or with Sentinel
// redis://sentinel@HOST[:PORT][,HOST[:PORT]...]/MASTER/NAME (Sentinels at
// port 26379 unless given, at most eight); NAME and MASTER of letters,
// digits and "._-".
bool ParseAddress(const char* path) {
  if (path == nullptr || FindNoCase(path, "redis://", -1, -1) != path) return false;
  const char* host = path + 8;
  gShared.sentinelHosts.clear();
  gShared.sentinelPorts.clear();
  gShared.masterName.clear();
  bool sentinel = FindNoCase(host, "sentinel@", -1, -1) == host;
  if (sentinel) host += 9;
  const char* slash = strchr(host, '/');
  if (slash == nullptr) return false;
  const char* name = slash + 1;
  if (sentinel) {
    for (const char* at = host; at < slash;) {
      const char* comma = (const char*)memchr(at, ',', (size_t)(slash - at));
      const char* end = comma != nullptr ? comma : slash;
      std::string endpoint;
      int port = 0;
      if (gShared.sentinelHosts.size() >= 8 || !ParseEndpoint(at, end, 26379, &endpoint, &port)) {
        return false;
      }
      gShared.sentinelHosts.push_back(endpoint);
      gShared.sentinelPorts.push_back(port);
      at = comma != nullptr ? comma + 1 : slash;
      if (comma != nullptr && at == slash) return false;
    }
    const char* nameSlash = strchr(name, '/');
    if (gShared.sentinelHosts.empty() || nameSlash == nullptr ||
        !PlainName(name, (size_t)(nameSlash - name))) {
      return false;
    }
    gShared.masterName.assign(name, (size_t)(nameSlash - name));
    name = nameSlash + 1;
    gShared.host[0] = '\0';
    gShared.port = 0;
  } else {
    std::string endpoint;
    if (!ParseEndpoint(host, slash, 6379, &endpoint, &gShared.port)) return false;
    snprintf(gShared.host, sizeof gShared.host, "%s", endpoint.c_str());
  }
  if (!PlainName(name, strlen(name))) return false;
  std::string prefix = std::string("qx:") + name + ":";
  gShared.stream = prefix + "stream";
  gShared.snapshot = prefix + "snapshot";
  gShared.lock = prefix + "lock";
  gShared.seen = prefix + "seen:";
  char journal[QX_PATH_SIZE] = "";
  if (ReadSettingString(QX_MAIN_KEY, "Bayesian Shared Dictionary Journal", journal,
                        sizeof journal) != 1 ||
      journal[0] == '\0') {
    snprintf(journal, sizeof journal, "/var/lib/qxbayes/%s.journal", name);
  }
  journal[sizeof journal - 1] = '\0';
  memcpy(gShared.journal, journal, sizeof journal);
  return true;
}

std::string NewEntryId() {
  if (gShared.idPrefix.empty()) {
    std::random_device source;
    char prefix[40];
    snprintf(prefix, sizeof prefix, "%08x%08x%08x", (unsigned)source(), (unsigned)source(),
             (unsigned)source());
    gShared.idPrefix = prefix;
  }
  return gShared.idPrefix + "-" + std::to_string(gShared.sequence.fetch_add(1) + 1);
}

// A token the tab-separated forms carry.
bool CarriedToken(const char* text) {
  return text != nullptr && text[0] != '\0' && strpbrk(text, "\t\n\r") == nullptr;
}

// Applies one learned message: the class's total and every token's count.
// The texts are cut out of tokens where they stand (each tab after a text
// becomes its end), and their index cells are fetched together before the
// additions, so that the additions do not wait on one miss after another.
void ApplyEntry(TokenDictionary* dictionary, char trainingClass, std::string* tokens) {
  TrainingClass learned = trainingClass == 'H' ? QX_CLASS_HAM : QX_CLASS_SPAM;
  if (learned == QX_CLASS_HAM) {
    dictionary->hamTotal = AddCounts(dictionary->hamTotal, 1);
  } else {
    dictionary->spamTotal = AddCounts(dictionary->spamTotal, 1);
  }
  struct Added {
    const char* text;
    int32_t count;
  };
  std::vector<Added> added;
  std::vector<uint32_t> keys;
  char* at = &(*tokens)[0];
  char* end = at + tokens->size();
  while (at < end) {
    char* tab = (char*)memchr(at, '\t', (size_t)(end - at));
    if (tab == nullptr) break;
    char* next = (char*)memchr(tab + 1, '\t', (size_t)(end - tab - 1));
    if (next == nullptr) next = end;
    *tab = '\0';
    int32_t count = CountInRange(QxParseDecimal(tab + 1, next));
    // A text holding a NUL of its own ends there, as every C text does.
    size_t length = strlen(at);
    if (length != 0 && count != 0) {
      added.push_back({at, count});
      keys.push_back(NodeHashKeyOf(at, length));
    }
    at = next + 1;
  }
  PrefetchLookups(dictionary, keys.data(), (int32_t)keys.size());
  for (size_t i = 0; i < added.size(); i++) {
    TokenEntry entry;
    entry.text = const_cast<char*>(added[i].text);
    entry.hamCount = learned == QX_CLASS_HAM ? added[i].count : 0;
    entry.spamCount = learned == QX_CLASS_SPAM ? added[i].count : 0;
    entry.inUse = 1;
    AddToken(dictionary, &entry, learned, &keys[i]);
  }
}

// The table as a snapshot's text: the totals, then each token in slot order.
std::string SnapshotText(const TokenDictionary* dictionary) {
  std::string text = std::to_string(dictionary->spamTotal) + "\t" +
                     std::to_string(dictionary->hamTotal) + "\n";
  int32_t used = dictionary->slotsInUse;
  if (used > QX_DICTIONARY_SLOTS) used = QX_DICTIONARY_SLOTS;
  for (int32_t i = 0; i < used; i++) {
    const DictionarySlot& slot = dictionary->slots[i];
    if (slot.inUse != 1 || !CarriedToken(slot.text)) continue;
    text += slot.text;
    text += "\t" + std::to_string(slot.spamCount) + "\t" + std::to_string(slot.hamCount) + "\n";
  }
  return text;
}

// Rebuilds the table from a snapshot's text (under the dictionary lock, exclusive).
void AdoptSnapshot(TokenDictionary* dictionary, const std::string& text) {
  ClearDictionary(dictionary);
  size_t at = 0;
  bool first = true;
  std::string line;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    line.assign(text, at, end - at);
    at = end + 1;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    size_t second = line.find('\t', tab + 1);
    if (first) {
      first = false;
      dictionary->spamTotal = CountInRange(QxParseDecimal(line.c_str(), line.c_str() + tab));
      dictionary->hamTotal = CountInRange(QxParseDecimal(line.c_str() + tab + 1));
      continue;
    }
    if (second == std::string::npos || tab == 0) continue;
    if (dictionary->slotsInUse + 1 >= QX_DICTIONARY_SLOTS) break;
    int32_t spam = CountInRange(QxParseDecimal(line.c_str() + tab + 1, line.c_str() + second));
    int32_t ham = CountInRange(QxParseDecimal(line.c_str() + second + 1));
    line[tab] = '\0';
    if (FindToken(&dictionary->index, line.c_str()) >= 0) continue;
    // The token goes in through AddToken, whose slot order a live table
    // has; then its other count is set.
    TokenEntry entry;
    entry.text = line.data();
    entry.hamCount = ham;
    entry.spamCount = 0;
    entry.inUse = 1;
    AddToken(dictionary, &entry, QX_CLASS_HAM);
    int32_t slot = FindToken(&dictionary->index, line.c_str());
    if (slot >= 0) dictionary->slots[slot].spamCount = spam;
  }
  dictionary->tokenCount = dictionary->slotsInUse;
}

// One command on a connection of its own; false on any failure or error.
bool AskOnce(QxRedis redis, const QxRedisCommand& command, QxRedisReply* reply) {
  std::vector<QxRedisReply> replies;
  char reason[160];
  if (redis == nullptr || !QxRedisRun(redis, {command}, &replies, reason, sizeof reason) ||
      replies.size() != 1 || replies[0].type == QX_REDIS_ERROR) {
    return false;
  }
  *reply = replies[0];
  return true;
}

// Asks the Sentinels in turn for the master and connects to it, once it
// says it is the master (a Sentinel may name one that a fail-over has just
// demoted).
bool ConnectThroughSentinel(char* reason, size_t size) {
  snprintf(reason, size, "no Sentinel of %s named a reachable master", gShared.masterName.c_str());
  for (size_t i = 0; i < gShared.sentinelHosts.size(); i++) {
    char why[160];
    QxRedis sentinel = QxRedisConnect(gShared.sentinelHosts[i].c_str(), gShared.sentinelPorts[i],
                                      kTimeoutMs, why, sizeof why);
    QxRedisReply named;
    bool asked = AskOnce(sentinel, {"SENTINEL", "get-master-addr-by-name", gShared.masterName},
                         &named);
    QxRedisClose(sentinel);
    if (!asked || named.type != QX_REDIS_ARRAY || named.elements.size() != 2) continue;
    const std::string& host = named.elements[0].text;
    int port = atoi(named.elements[1].text.c_str());
    if (host.empty() || host.size() >= sizeof gShared.host || port <= 0 || port > 65535) continue;
    QxRedis master = QxRedisConnect(host.c_str(), port, kTimeoutMs, why, sizeof why);
    QxRedisReply role;
    if (!AskOnce(master, {"ROLE"}, &role) || role.type != QX_REDIS_ARRAY || role.elements.empty() ||
        role.elements[0].text != "master") {
      QxRedisClose(master);
      continue;
    }
    gShared.replicas =
        role.elements.size() >= 3 && role.elements[2].type == QX_REDIS_ARRAY ? role.elements[2].elements.size() : 0;
    if (host != gShared.host || port != gShared.port) {
      printf("Shared dictionary master %s is %s:%d\n", gShared.masterName.c_str(), host.c_str(),
             port);
      snprintf(gShared.host, sizeof gShared.host, "%s", host.c_str());
      gShared.port = port;
    }
    gShared.connection = master;
    return true;
  }
  return false;
}

bool Connect(char* reason, size_t size) {
  if (gShared.connection != nullptr) return true;
  if (!gShared.masterName.empty()) return ConnectThroughSentinel(reason, size);
  gShared.connection = QxRedisConnect(gShared.host, gShared.port, kTimeoutMs, reason, size);
  return gShared.connection != nullptr;
}

bool Run(const std::vector<QxRedisCommand>& commands, std::vector<QxRedisReply>* replies,
         char* reason, size_t size) {
  if (!QxRedisRun(gShared.connection, commands, replies, reason, size)) return false;
  for (const QxRedisReply& reply : *replies) {
    if (reply.type == QX_REDIS_ERROR) {
      snprintf(reason, size, "%s", reply.text.c_str());
      return false;
    }
  }
  return true;
}

std::string EntryLine(const Entry& entry) {
  return entry.id + "\t" + std::string(1, entry.trainingClass) + "\t" + entry.tokens + "\n";
}

// Appends every entry not yet in the journal to it (those whose append at
// learning failed).
void JournalOutbox() {
  std::lock_guard<std::mutex> journal(gShared.journalLock);
  std::lock_guard<std::mutex> guard(gShared.outboxLock);
  std::string lines;
  for (const Entry& entry : gShared.outbox) {
    if (!entry.journaled) lines += EntryLine(entry);
  }
  if (lines.empty()) return;
  uint32_t error = 0;
  if (!QxAppendSynced(gShared.ownJournal, lines.data(), lines.size(), &error)) {
    printf("Shared dictionary journal %s could not be written (error %lu): learned messages wait "
           "in memory only\n",
           gShared.ownJournal, (unsigned long)error);
    return;
  }
  for (Entry& entry : gShared.outbox) entry.journaled = true;
}

// The journal rewritten to hold only the entries still waiting (under the
// journal lock), through the safe replacement: a crash leaves the old file,
// whose extra entries the stream's id check counts once. No entry waiting:
// the file goes.
void CompactJournal(const std::string& lines) {
  if (lines.empty()) {
    QxRemoveFile(gShared.ownJournal);
    return;
  }
  QxReplaceFile file;
  if (!QxReplaceBegin(&file, gShared.ownJournal, false)) return;
  if (fwrite(lines.data(), 1, lines.size(), file.stream) != lines.size()) {
    QxReplaceAbort(&file);
    return;
  }
  QxReplaceCommit(&file);
}

// Entries of one journal file, into the outbox (not yet in this process's
// own journal). The number of entries read.
size_t ReadJournalFile(const char* path) {
  QxInput input = QxOpenInput(path, QX_READ_BINARY);
  if (input == nullptr) return 0;
  std::string line;
  char buffer[4096];
  size_t length;
  size_t entries = 0;
  std::lock_guard<std::mutex> guard(gShared.outboxLock);
  while ((length = QxReadLine(input, buffer, sizeof buffer)) > 0) {
    line.append(buffer, length);
    if (line.back() != '\n') continue;
    line.pop_back();
    size_t tab = line.find('\t');
    if (tab != std::string::npos && tab > 0 && tab + 1 < line.size() &&
        (line[tab + 1] == 'H' || line[tab + 1] == 'S') &&
        (tab + 2 == line.size() || line[tab + 2] == '\t')) {
      Entry entry;
      entry.id = line.substr(0, tab);
      bool known = false;
      for (const Entry& waiting : gShared.outbox) known = known || waiting.id == entry.id;
      if (!known) {
        entry.trainingClass = line[tab + 1];
        entry.tokens = tab + 3 <= line.size() ? line.substr(tab + 3) : std::string();
        entry.journaled = false;
        entry.sent = false;
        gShared.outbox.push_back(entry);
        entries++;
      }
    }
    line.clear();
  }
  QxCloseInput(input);
  return entries;
}

// Every process keeps a journal file of its own, the journal setting's path
// with its id after a full stop. A load takes over every such file it finds
// (of processes that stopped, or stopped short): their entries go into its
// own journal, and the files go. Should two processes take over one file at
// once, the entry ids still count each message once.
void TakeOverJournals() {
  std::string own = std::string(gShared.journal) + "." + gShared.idPrefix;
  snprintf(gShared.ownJournal, sizeof gShared.ownJournal, "%s", own.c_str());
  std::string folder = gShared.journal;
  size_t slash = folder.find_last_of("/\\");
  std::string base = slash == std::string::npos ? folder : folder.substr(slash + 1);
  folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
  if (folder.empty()) folder = "/";
  std::vector<std::string> found;
  QxDirSearch search = QxDirOpen(folder.c_str());
  if (search != nullptr) {
    QxDirEntry entry;
    while (QxDirNext(search, &entry)) {
      if ((entry.attributes & QX_ATTRIBUTE_DIRECTORY) != 0) continue;
      if (strncmp(entry.name, base.c_str(), base.size()) != 0 || entry.name[base.size()] != '.') {
        continue;
      }
      found.push_back(folder + QX_PATH_SEPARATOR + entry.name);
    }
    QxDirClose(search);
  }
  size_t entries = 0;
  for (const std::string& path : found) entries += ReadJournalFile(path.c_str());
  if (entries == 0) return;
  printf("Shared dictionary journal %s: %lu learned messages wait to be sent\n", gShared.journal,
         (unsigned long)entries);
  JournalOutbox();
  for (const std::string& path : found) {
    if (path != own) QxRemoveFile(path.c_str());
  }
}

bool Down(const char* reason) {
  QxRedisClose(gShared.connection);
  gShared.connection = nullptr;
  JournalOutbox();
  // What no replica confirmed goes out again on the next connection (with
  // Sentinel perhaps to a promoted replica that never had it); the entry
  // ids keep a second send from counting twice.
  {
    std::lock_guard<std::mutex> guard(gShared.outboxLock);
    for (Entry& entry : gShared.outbox) {
      if (!entry.durable) entry.sent = false;
    }
  }
  gShared.nextTryMs.store(QxClockMs() + kRetryMs);
  if (!gShared.downReported) {
    printf("Shared dictionary %s unreachable (%s): classification goes on from the table in "
           "memory; learned messages wait in %s\n",
           gShared.path, reason, gShared.ownJournal);
    gShared.downReported = true;
  }
  return false;
}

void DropDone(bool compactNow);

// Sends what the outbox has not sent yet, a batch at a time. An entry stays
// in the outbox (and the journal) until the stream holds it (it was read
// back, or the stream's id check found it there) and it is durable: with
// Sentinel and a master that has replicas, only once WAIT says a replica
// has it too, since a fail-over may promote a replica that never got it.
// Without Sentinel, or with no replica to wait for, it is durable once
// sent. So one that Redis lost in a restart or a fail-over goes out again.
// tail: commands sent after the last batch, in the same round trip (the
// stream read that brings the batch back); their replies go to
// tailReplies, which stays empty when nothing was sent.
bool Publish(char* reason, size_t size, bool* sent, const std::vector<QxRedisCommand>& tail,
             std::vector<QxRedisReply>* tailReplies) {
  bool waitForReplica = !gShared.masterName.empty() && gShared.replicas > 0;
  for (;;) {
    std::vector<Entry> batch;
    bool unconfirmed = false;
    bool more = false;
    {
      std::lock_guard<std::mutex> guard(gShared.outboxLock);
      for (const Entry& entry : gShared.outbox) {
        unconfirmed = unconfirmed || (entry.sent && !entry.durable);
        if (entry.sent) continue;
        if (batch.size() >= kSendBatch) {
          more = true;
          break;
        }
        batch.push_back(entry);
      }
    }
    if (batch.empty() && !(waitForReplica && unconfirmed)) return true;
    std::vector<QxRedisCommand> commands;
    for (const Entry& entry : batch) {
      commands.push_back({"EVAL", kAddScript, "2", gShared.stream, gShared.seen + entry.id,
                          kSeenSeconds, entry.id, std::string(1, entry.trainingClass),
                          entry.tokens});
    }
    if (waitForReplica) commands.push_back({"WAIT", "1", std::to_string(kReplicaWaitMs)});
    size_t own = commands.size();
    if (!more) commands.insert(commands.end(), tail.begin(), tail.end());
    std::vector<QxRedisReply> replies;
    if (!Run(commands, &replies, reason, size)) return false;
    if (!more && replies.size() == own + tail.size()) {
      tailReplies->assign(std::make_move_iterator(replies.begin() + (long)own),
                          std::make_move_iterator(replies.end()));
      replies.resize(own);
    }
    *sent = *sent || !batch.empty();
    bool confirmed = !waitForReplica || replies[own - 1].integer >= 1;
    {
      std::lock_guard<std::mutex> guard(gShared.outboxLock);
      size_t next = 0;
      for (Entry& entry : gShared.outbox) {
        if (next < batch.size() && entry.id == batch[next].id) {
          entry.sent = true;
          // An id the stream had already (a retry after a lost reply).
          if (replies[next].type == QX_REDIS_INTEGER) entry.readBack = true;
          next++;
        }
        // WAIT covers every write made before it on this connection.
        if (confirmed && entry.sent) entry.durable = true;
      }
    }
    DropDone(false);
    if (!confirmed || !more) return true;   // unconfirmed: the next round asks again
  }
}

// The stream brought back entries of this process's.
void Acknowledge(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  {
    std::lock_guard<std::mutex> guard(gShared.outboxLock);
    for (const std::string& id : ids) {
      for (Entry& entry : gShared.outbox) {
        if (entry.id == id) entry.readBack = true;
      }
    }
  }
  DropDone(false);
}

// Entries that the stream holds and that are durable leave the outbox.
// The journal is rewritten to hold only what is left waiting once enough
// are done (or at close): until then a crash leaves done entries in it,
// which the next process sends again and the stream's id check counts
// once; a rewrite per message would cost more than its send.
void DropDone(bool compactNow) {
  std::lock_guard<std::mutex> journal(gShared.journalLock);
  std::string lines;
  {
    std::lock_guard<std::mutex> guard(gShared.outboxLock);
    for (auto it = gShared.outbox.begin(); it != gShared.outbox.end();) {
      if (it->readBack && it->durable) {
        if (it->journaled) gShared.journalDone++;
        it = gShared.outbox.erase(it);
      } else {
        ++it;
      }
    }
    if (gShared.journalDone == 0 || (!compactNow && gShared.journalDone < kCompactEvery)) return;
    gShared.journalDone = 0;
    for (const Entry& entry : gShared.outbox) {
      if (entry.journaled) lines += EntryLine(entry);
    }
  }
  CompactJournal(lines);
}

// Redis lost what it had: every entry waiting goes out again.
void ResendOutbox() {
  std::lock_guard<std::mutex> guard(gShared.outboxLock);
  for (Entry& entry : gShared.outbox) {
    entry.sent = false;
    entry.readBack = false;
    entry.durable = false;
  }
}

struct ReadPosition {
  uint64_t epoch = 0;
  std::string last;
  long long generation = 0;
  bool caughtUp = false;
};

struct StreamEntry {
  std::string id;
  std::string entryId;
  char trainingClass;
  std::string tokens;
};

// Entries of an XREAD reply, in stream order.
// The texts are moved out of the reply.
void ParseStreamRead(QxRedisReply* reply, std::vector<StreamEntry>* entries) {
  if (reply->type != QX_REDIS_ARRAY || reply->elements.empty()) return;
  QxRedisReply& stream = reply->elements[0];
  if (stream.type != QX_REDIS_ARRAY || stream.elements.size() < 2) return;
  for (QxRedisReply& item : stream.elements[1].elements) {
    if (item.type != QX_REDIS_ARRAY || item.elements.size() < 2) continue;
    std::vector<QxRedisReply>& fields = item.elements[1].elements;
    StreamEntry entry;
    entry.id = item.elements[0].text;
    entry.trainingClass = 0;
    for (size_t f = 0; f + 1 < fields.size(); f += 2) {
      if (fields[f].text == "id") {
        entry.entryId = fields[f + 1].text;
      } else if (fields[f].text == "c" && !fields[f + 1].text.empty()) {
        entry.trainingClass = fields[f + 1].text[0];
      } else if (fields[f].text == "t") {
        entry.tokens = std::move(fields[f + 1].text);
      }
    }
    entries->push_back(std::move(entry));
  }
}

// Reads the stream beyond this process's position and applies it; adopts
// the snapshot first when this process has none yet, when the snapshot is of
// a newer generation, or when the entry at its position is gone from the
// stream (trimmed, or lost by a Redis that restarted empty or a replica
// promoted before the entry reached it): the snapshot is then the state
// every process agrees on. With no snapshot either, Redis lost everything,
// and the snapshot is to be written again.
// The stream read of one round: the entries beyond the position, the
// snapshot's id and generation, and whether the position is still there.
std::vector<QxRedisCommand> ReadCommands(const ReadPosition& at) {
  return {{"XREAD", "COUNT", std::to_string(kReadCount), "STREAMS", gShared.stream, at.last},
          {"HMGET", gShared.snapshot, "id", "gen"},
          {"XRANGE", gShared.stream, at.last, at.last}};
}

ReadPosition CurrentPosition() {
  xSharedLock hold(&gDictionaryLock);
  ReadPosition at;
  at.epoch = gShared.epoch;
  at.last = gShared.lastApplied;
  at.generation = gShared.generation;
  at.caughtUp = gShared.caughtUp;
  return at;
}

// first: the replies to the first round's read, when the send brought them.
bool ReadAndApply(TokenDictionary* dictionary, char* reason, size_t size,
                  const ReadPosition* firstAt = nullptr,
                  std::vector<QxRedisReply>* first = nullptr) {
  for (int rounds = 0; rounds < 10000; rounds++) {
    ReadPosition at = rounds == 0 && first != nullptr && firstAt != nullptr ? *firstAt : CurrentPosition();
    uint64_t epoch = at.epoch;
    const std::string last = at.last;
    long long generation = at.generation;
    bool caughtUp = at.caughtUp;
    std::vector<QxRedisReply> replies;
    if (rounds == 0 && first != nullptr && first->size() == 3) {
      replies.swap(*first);
    } else if (!Run(ReadCommands(at), &replies, reason, size)) {
      return false;
    }
    const std::vector<QxRedisReply>& snapshot = replies[1].elements;
    bool haveSnapshot = snapshot.size() == 2 && snapshot[0].type == QX_REDIS_STRING;
    std::string snapshotId = haveSnapshot ? snapshot[0].text : "";
    long long snapshotGeneration = haveSnapshot ? atoll(snapshot[1].text.c_str()) : 0;
    bool positionGone = caughtUp && last != "0-0" && last != snapshotId &&
                        replies[2].type == QX_REDIS_ARRAY && replies[2].elements.empty();
    bool adopt = haveSnapshot && (!caughtUp || snapshotGeneration > generation || positionGone);
    if (adopt) {
      if (!Run({{"HGET", gShared.snapshot, "data"}}, &replies, reason, size)) return false;
      std::string text = replies[0].text;
      bool rewritten;
      {
        xExclusiveLock hold(&gDictionaryLock);
        if (gShared.epoch != epoch) return true;   // reloaded meanwhile
        // The table changes: the look-ups of this process wait.
        AdoptSnapshot(dictionary, text);
        gShared.lastApplied = snapshotId;
        gShared.generation = snapshotGeneration;
        gShared.caughtUp = true;
        gShared.appliedSinceSnapshot = 0;
        gShared.recentApplied.clear();
        rewritten = gShared.rewriteWanted;
        gShared.rewriteWanted = false;
      }
      if (rewritten) {
        printf("Shared dictionary %s was written again by another process: its snapshot is this "
               "process's table\n",
               gShared.path);
        ResendOutbox();
      } else if (caughtUp) {
        printf("Shared dictionary %s: the snapshot of generation %lld is this process's table\n",
               gShared.path, snapshotGeneration);
      }
      continue;
    }
    std::vector<StreamEntry> entries;
    ParseStreamRead(&replies[0], &entries);
    std::vector<std::string> applied;
    bool lost = false;
    {
      // The table changes: the look-ups of this process wait.
      xExclusiveLock hold(&gDictionaryLock);
      if (gShared.epoch != epoch) return true;
      gShared.caughtUp = true;
      if (!haveSnapshot && positionGone && !gShared.rewriteWanted) {
        gShared.rewriteWanted = true;
        lost = true;
      }
      for (StreamEntry& entry : entries) {
        if (entry.trainingClass == 'H' || entry.trainingClass == 'S') {
          ApplyEntry(dictionary, entry.trainingClass, &entry.tokens);
        }
        gShared.lastApplied = entry.id;
        gShared.appliedSinceSnapshot++;
        applied.push_back(entry.entryId);
        if (!entry.entryId.empty()) gShared.recentApplied.push_back(entry.entryId);
        if (gShared.recentApplied.size() > kRecentApplied) gShared.recentApplied.pop_front();
      }
    }
    Acknowledge(applied);
    if (lost) {
      printf("Shared dictionary %s was found empty: its snapshot is written again by one "
             "process, and every other re-reads it\n",
             gShared.path);
    }
    if (entries.size() < kReadCount) return true;
  }
  return true;
}

// Writes the snapshot when asked for or due, if this process gets the lock.
// A snapshot written again after Redis lost everything is of a new
// generation, so every process adopts it; before it, the entries this
// process applied are marked seen, so that a resend of one of them (whose
// sender had not read it back) is not counted twice; the entries waiting
// here go out again after it.
bool WriteSnapshot(TokenDictionary* dictionary, bool asked, char* reason, size_t size) {
  std::string id;
  std::string text;
  long long generation;
  uint64_t epoch;
  bool newGeneration;
  bool rewrite;
  std::vector<std::string> seen;
  {
    xSharedLock hold(&gDictionaryLock);
    rewrite = gShared.rewriteWanted;
    bool due = asked || rewrite || gShared.newGeneration ||
               gShared.appliedSinceSnapshot >= kSnapshotEvery;
    if (!due || !gShared.caughtUp) return true;
    id = gShared.lastApplied;
    newGeneration = gShared.newGeneration || rewrite;
    generation = gShared.generation + (newGeneration ? 1 : 0);
    epoch = gShared.epoch;
    if (rewrite) seen.assign(gShared.recentApplied.begin(), gShared.recentApplied.end());
    text = SnapshotText(dictionary);
  }
  std::string token = NewEntryId();
  std::vector<QxRedisReply> replies;
  if (!Run({{"SET", gShared.lock, token, "NX", "PX", "30000"}}, &replies, reason, size)) {
    return false;
  }
  if (replies[0].type == QX_REDIS_NIL) return true;   // another process is writing it
  bool done = true;
  bool taken = false;   // written again by another process already
  if (rewrite) {
    // Under the lock, which every snapshot writer takes: a snapshot there
    // now was written again by another process, and is this one's to adopt.
    done = Run({{"EXISTS", gShared.snapshot}}, &replies, reason, size);
    taken = done && replies[0].integer != 0;
  }
  if (rewrite && !taken) {
    // None of the entries in the stream now are in this table unless its
    // position is among them: the snapshot then stands before them all.
    done = Run({{"XRANGE", gShared.stream, id, id}}, &replies, reason, size);
    if (done && replies[0].elements.empty()) id = "0-0";
    std::vector<QxRedisCommand> marks;
    for (const std::string& entryId : seen) {
      marks.push_back({"SET", gShared.seen + entryId, "1", "EX", kSeenSeconds});
      if (marks.size() >= kSendBatch) {
        done = done && Run(marks, &replies, reason, size);
        marks.clear();
      }
    }
    if (!marks.empty()) done = done && Run(marks, &replies, reason, size);
  }
  done = done && !taken && Run({{"EVAL", kSnapshotScript, "2", gShared.snapshot, gShared.stream, id,
                       std::to_string(generation), text}},
                     &replies, reason, size);
  // Refused: the snapshot there is newer (another process wrote it again
  // first, say); a process that meant to write it again adopts that one.
  bool written = done && replies[0].type == QX_REDIS_INTEGER && replies[0].integer == 1;
  std::vector<QxRedisReply> unlocked;
  char unlockReason[64];
  Run({{"EVAL", kUnlockScript, "1", gShared.lock, token}}, &unlocked, unlockReason,
      sizeof unlockReason);
  if (taken) return true;
  if (!done) return false;
  {
    xExclusiveLock hold(&gDictionaryLock);
    if (gShared.epoch != epoch) return true;
    gShared.appliedSinceSnapshot = 0;
    // The process that cleansed adopts its own snapshot at the next read,
    // as every other does; one that wrote the snapshot again stands where
    // its snapshot stands.
    if (newGeneration && !rewrite) gShared.newGeneration = false;
    if (rewrite && !written) return true;
    if (rewrite) {
      gShared.rewriteWanted = false;
      gShared.newGeneration = false;
      gShared.generation = generation;
      gShared.lastApplied = id;
    }
  }
  if (rewrite) {
    printf("Shared dictionary %s written again from this process's table\n", gShared.path);
    ResendOutbox();
  }
  return true;
}

// One sync: connect, send, read and apply, snapshot. save: also write the
// snapshot; force: try even while the last failure is recent (a tool's
// save, which has no later round).
bool SyncNow(TokenDictionary* dictionary, bool save, bool force) {
  if (!gShared.active.load()) return true;
  std::unique_lock<std::mutex> sync(gShared.syncLock, std::try_to_lock);
  if (!sync.owns_lock()) return false;
  long now = QxClockMs();
  if (!force && now < gShared.nextTryMs.load()) {
    JournalOutbox();
    return false;
  }
  char reason[256] = "";
  try {
    if (!Connect(reason, sizeof reason)) return Down(reason);
    // Send, then read (what was sent included): a Redis that lost
    // everything is seen all the same, by this process's position missing
    // from the stream with no snapshot to stand for it.
    // The read goes with the last send, in one round trip.
    bool sent = false;
    ReadPosition at = CurrentPosition();
    std::vector<QxRedisReply> read;
    if (!Publish(reason, sizeof reason, &sent, ReadCommands(at), &read)) return Down(reason);
    if (!ReadAndApply(dictionary, reason, sizeof reason, &at, &read)) return Down(reason);
    if (!WriteSnapshot(dictionary, save, reason, sizeof reason)) return Down(reason);
  } catch (const Exception& e) {
    printf("Shared dictionary sync skipped: %s\n", e.describe().c_str());
    return false;
  } catch (...) {
    printf("Insufficient memory available\n");
    return false;
  }
  if (gShared.downReported) {
    printf("Shared dictionary %s reachable again\n", gShared.path);
    gShared.downReported = false;
  }
  std::lock_guard<std::mutex> guard(gShared.outboxLock);
  return gShared.outbox.empty();
}

// The sync thread: a round at every wake and every poll; while Redis is
// away, a round once the next try is due.
void SyncLoop(TokenDictionary* dictionary) {
  std::unique_lock<std::mutex> hold(gSyncThread.lock);
  while (!gSyncThread.stop) {
    long wait = gShared.nextTryMs.load() - QxClockMs();
    if (wait < kPollMs) wait = kPollMs;
    gSyncThread.wake.wait_for(hold, std::chrono::milliseconds(wait),
                              [] { return gSyncThread.stop || gSyncThread.kicked; });
    if (gSyncThread.stop) break;
    bool save = gSyncThread.saveAsked;
    gSyncThread.kicked = false;
    gSyncThread.saveAsked = false;
    hold.unlock();
    SyncNow(dictionary, save, false);
    fflush(stdout);
    hold.lock();
  }
}

}  // namespace

bool SharedFormLearns(const TokenDictionary* dictionary) {
  return gShared.active.load() && DictionaryFormOf(dictionary->path) == QX_FORM_REDIS;
}

void PublishLearnedMessage(TokenDictionary* dictionary, TrainingClass trainingClass,
                           const TokenEntry* entries, int32_t count) {
  (void)dictionary;
  Entry entry;
  entry.id = NewEntryId();
  entry.trainingClass = trainingClass == QX_CLASS_HAM ? 'H' : 'S';
  entry.journaled = false;
  entry.sent = false;
  if (count > QX_DICTIONARY_SLOTS) count = QX_DICTIONARY_SLOTS;
  for (int32_t i = 0; i < count; i++) {
    int32_t added = trainingClass == QX_CLASS_HAM ? entries[i].hamCount : entries[i].spamCount;
    if (added <= 0 || !CarriedToken(entries[i].text)) continue;
    if (!entry.tokens.empty()) entry.tokens += '\t';
    entry.tokens += entries[i].text;
    entry.tokens += '\t' + std::to_string(added);
  }
  // On disk before anything is sent: a crash from here on loses nothing.
  // A failed append is tried again before the next send (JournalOutbox).
  std::string line = EntryLine(entry);
  std::lock_guard<std::mutex> journal(gShared.journalLock);
  uint32_t error = 0;
  entry.journaled = QxAppendSynced(gShared.ownJournal, line.data(), line.size(), &error);
  {
    std::lock_guard<std::mutex> guard(gShared.outboxLock);
    gShared.outbox.push_back(entry);
  }
  KickSyncThread(false);
}

void StartSharedSync(TokenDictionary* dictionary) {
  if (!gShared.active.load()) return;
  std::lock_guard<std::mutex> guard(gSyncThread.lock);
  if (gSyncThread.running) return;
  gSyncThread.stop = false;
  gSyncThread.kicked = false;
  gSyncThread.saveAsked = false;
  try {
    gSyncThread.thread = std::thread(SyncLoop, dictionary);
    gSyncThread.running = true;
  } catch (...) {
    printf("Shared dictionary sync thread could not be started: learned messages go out at the "
           "next save\n");
  }
}

bool SyncSharedDictionaryNow(TokenDictionary* dictionary) {
  return SyncNow(dictionary, false, true);
}

void StopSharedSync() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> guard(gSyncThread.lock);
    if (!gSyncThread.running) return;
    gSyncThread.stop = true;
    gSyncThread.running = false;
    gSyncThread.wake.notify_one();
    ending = std::move(gSyncThread.thread);
  }
  ending.join();
}

int LoadRedisDictionary(TokenDictionary* dictionary) {
  printf("Opening shared dictionary %s\n", dictionary->path);
  CloseRedisDictionary(dictionary);
  if (!ParseAddress(dictionary->path)) {
    printf("Shared dictionary path %s is not of the form redis://HOST:PORT/NAME or "
           "redis://sentinel@HOST:PORT[,HOST:PORT]/MASTER/NAME: no dictionary loaded\n",
           dictionary->path);
    return 0;
  }
  if (!QxRedisAvailable()) {
    char reason[160] = "";
    QxRedisConnect(gShared.host, gShared.port, kTimeoutMs, reason, sizeof reason);
    printf("Shared dictionary %s refused: %s\n", dictionary->path, reason);
    return 0;
  }
  snprintf(gShared.path, sizeof gShared.path, "%s", dictionary->path);
  {
    xExclusiveLock hold(&gDictionaryLock);
    gShared.epoch++;
    gShared.lastApplied = "0-0";
    gShared.generation = 0;
    gShared.caughtUp = false;
    gShared.appliedSinceSnapshot = 0;
    gShared.rewriteWanted = false;
    gShared.recentApplied.clear();
    gShared.newGeneration = false;
    gShared.downReported = false;
    gShared.nextTryMs.store(0);
  }
  // What a reload finds waiting in the outbox stays there; it is journaled.
  NewEntryId();   // the process's id, which names its journal
  TakeOverJournals();
  gShared.active.store(true);
  // The first catch-up is the load's own: the process starts scoring from
  // the shared table, not from an empty one.
  SyncNow(dictionary, false, true);
  printf("Shared dictionary: %ld tokens, stream position %s\n", (long)dictionary->slotsInUse,
         gShared.lastApplied.c_str());
  return 1;
}

bool SaveRedisDictionary(TokenDictionary* dictionary, bool purge) {
  if (!gShared.active.load()) return false;
  if (purge) {
    PurgeDictionary(dictionary);
    xExclusiveLock hold(&gDictionaryLock);
    gShared.newGeneration = true;
  }
  if (SyncThreadRunning()) {
    // The sync thread sends and writes the snapshot; the caller holds locks
    // that scoring waits for, so no network call is made here.
    JournalOutbox();
    KickSyncThread(true);
    std::lock_guard<std::mutex> guard(gShared.outboxLock);
    return gShared.outbox.empty();
  }
  return SyncNow(dictionary, true, true);
}

void CloseRedisDictionary(TokenDictionary* dictionary) {
  (void)dictionary;
  if (!gShared.active.exchange(false)) return;
  std::unique_lock<std::mutex> sync(gShared.syncLock, std::try_to_lock);
  char reason[256] = "";
  bool sent = false;
  if (sync.owns_lock() && gShared.connection != nullptr) {
    std::vector<QxRedisReply> unused;
    if (!Publish(reason, sizeof reason, &sent, {}, &unused)) Down(reason);
  }
  JournalOutbox();
  DropDone(true);   // the journal keeps only what still waits, or goes
  if (sync.owns_lock()) {
    QxRedisClose(gShared.connection);
    gShared.connection = nullptr;
  }
}

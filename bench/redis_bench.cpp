// bench/redis_bench.cpp: what the dictionary shared through Redis costs.
// redis_bench PORT: against the redis-server at 127.0.0.1:PORT (started by
// bench/redis_farm.sh, fresh and private), times (1) the journal append of a
// learned message of 400 tokens (on disk, synced), (2) its send and read
// back, one message at a time as the sync thread does after a learning
// request, and the same for a batch of 200, per message, and (3) a new
// process's catch-up: the load of a dictionary whose snapshot holds 199,999
// tokens (a full table). Each figure is the median of its runs; prints "name value" lines.
// The journal goes where the registry setting "Bayesian Shared Dictionary
// Journal" says (the script sets it to a file in its folder).
// Beside (2), the floor of one such send on this machine: after the same
// synced append (to a file beside the registry file), the same entry sent
// with a bare XADD and read back with XREAD in one round trip through the
// platform's Redis client, with none of the filter's work; the two are
// taken in turns, message by message.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "dictionary/shared_form.h"
#include "host/settings.h"
#include "platform/append_file.h"
#include "platform/redis_client.h"

namespace {

const int kMessageTokens = 400;
// A full table (one slot stays free), as the other dictionary benchmarks.
const int kSnapshotTokens = 199999;

double MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// A learned message's entries: kMessageTokens tokens of the message's own.
void MakeMessage(int message, std::vector<std::string>* texts, std::vector<TokenEntry>* entries) {
  texts->clear();
  entries->assign(kMessageTokens, TokenEntry());
  for (int i = 0; i < kMessageTokens; i++) texts->push_back("w" + std::to_string((message * 7 + i) % 50000));
  for (int i = 0; i < kMessageTokens; i++) {
    (*entries)[i].text = (*texts)[i].data();
    (*entries)[i].spamCount = 1;
    (*entries)[i].inUse = 1;
  }
}

bool Load(const std::string& path) {
  ResetDictionaryForTests();
  ResetFilterSettings();
  LoadDictionary(&gDictionary, path.c_str());
  return SharedFormLearns(&gDictionary);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || atoi(argv[1]) <= 0) {
    printf("usage: redis_bench PORT\n");
    return 2;
  }
  const std::string base = std::string("redis://127.0.0.1:") + argv[1] + "/";
  std::vector<std::string> texts;
  std::vector<TokenEntry> entries;

  // (1) and (2): one message at a time, then batches.
  if (!Load(base + "publish")) {
    printf("redis_bench: the shared dictionary could not be opened\n");
    return 1;
  }
  char why[160];
  QxRedis bare = QxRedisConnect("127.0.0.1", atoi(argv[1]), 500, why, sizeof why);
  if (bare == nullptr) {
    printf("redis_bench: no connection for the floor: %s\n", why);
    return 1;
  }
  const char* registry = getenv("QX_REGISTRY");
  std::string scratch = registry != nullptr ? std::string(registry) + ".floor" : "redis_bench.floor";
  std::string last = "0-0";
  std::vector<double> journal, single, floor, batch;
  for (int message = 0; message < 500; message++) {
    MakeMessage(message, &texts, &entries);
    auto start = std::chrono::steady_clock::now();
    PublishLearnedMessage(&gDictionary, QX_CLASS_SPAM, entries.data(), kMessageTokens);
    journal.push_back(MicrosecondsSince(start));
    start = std::chrono::steady_clock::now();
    if (!SyncSharedDictionaryNow(&gDictionary)) {
      printf("redis_bench: a message was not sent\n");
      return 1;
    }
    single.push_back(MicrosecondsSince(start));

    std::string tokens;
    for (int i = 0; i < kMessageTokens; i++) tokens += (i ? "\t" : "") + texts[i] + "\t1";
    std::string line = "floor-" + std::to_string(message) + "\tS\t" + tokens + "\n";
    uint32_t error = 0;
    if (!QxAppendSynced(scratch.c_str(), line.data(), line.size(), &error)) {
      printf("redis_bench: the floor's append failed (%u)\n", (unsigned)error);
      return 1;
    }
    std::vector<QxRedisReply> replies;
    start = std::chrono::steady_clock::now();
    bool ran = QxRedisRun(bare,
                          {{"XADD", "floor", "*", "id", "floor-" + std::to_string(message), "c", "S",
                            "t", tokens},
                           {"XREAD", "COUNT", "1000", "STREAMS", "floor", last}},
                          &replies, why, sizeof why);
    floor.push_back(MicrosecondsSince(start));
    if (!ran || replies.size() != 2 || replies[0].type != QX_REDIS_STRING) {
      printf("redis_bench: the floor's send failed: %s\n", why);
      return 1;
    }
    last = replies[0].text;
  }
  QxRedisClose(bare);
  remove(scratch.c_str());
  for (int round = 0; round < 5; round++) {
    for (int message = 0; message < 200; message++) {
      MakeMessage(message, &texts, &entries);
      PublishLearnedMessage(&gDictionary, QX_CLASS_HAM, entries.data(), kMessageTokens);
    }
    auto start = std::chrono::steady_clock::now();
    if (!SyncSharedDictionaryNow(&gDictionary)) {
      printf("redis_bench: a batch was not sent\n");
      return 1;
    }
    batch.push_back(MicrosecondsSince(start) / 200);
  }
  printf("journal_append_us %.1f\n", Median(journal));
  printf("send_one_us %.1f\n", Median(single));
  printf("send_floor_us %.1f\n", Median(floor));
  printf("send_batch_per_message_us %.1f\n", Median(batch));

  // (3): a snapshot of kSnapshotTokens tokens, then fresh loads of it.
  if (!Load(base + "catchup")) return 1;
  for (int i = 0; i < kSnapshotTokens; i++) {
    std::string text = "t" + std::to_string(i * 2654435761u);
    TokenEntry entry = TokenEntry();
    entry.text = text.data();
    entry.spamCount = 2 + i % 7;   // a full table cleanses: nothing here is purged
    entry.hamCount = i % 5;
    entry.inUse = 1;
    AddToken(&gDictionary, &entry, QX_CLASS_SPAM);
  }
  SaveDictionary(&gDictionary);
  std::vector<double> loads;
  int32_t tokens = 0;
  for (int run = 0; run < 5; run++) {
    auto start = std::chrono::steady_clock::now();
    if (!Load(base + "catchup")) return 1;
    loads.push_back(MicrosecondsSince(start) / 1000);
    tokens = gDictionary.slotsInUse;
  }
  if (tokens < kSnapshotTokens) {
    printf("redis_bench: the catch-up found %ld tokens of %d\n", (long)tokens, kSnapshotTokens);
    return 1;
  }
  printf("catch_up_tokens %ld\n", (long)tokens);
  printf("catch_up_ms %.1f\n", Median(loads));
  ResetDictionaryForTests();
  return 0;
}

// tests/robust/robust_redis_test.cpp: the dictionary shared through a real
// redis-server (Debian's package), started by each case on 127.0.0.1 at a
// free port in the case's folder and stopped by its PID. Three qxhost
// processes learning different messages end with the same table, equal to
// one process that learned them all (their answers to the same messages, and
// the snapshot they leave); a process started later catches up from the
// snapshot; Redis killed in the middle of a burst and started again empty
// still ends with every message counted exactly once. Linux only.
// ctest: serial (qxhost shares the machine-wide update mutex)
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/settings.h"
#include "tests/robust/robust_learning_support.h"
#include "tests/support/host_support.h"
#include "tests/support/redis_server.h"

using namespace hosttest;
using namespace learningtest;

namespace {

// The snapshot's text as a dictionary: totals line, then token, spam, ham.
DictionaryFile SnapshotOf(const qxtest::RedisServer& redis, const std::string& name) {
  // redis-cli writes a value to a pipe as it is.
  std::string raw = redis.Cli("HGET qx:" + name + ":snapshot data");
  DictionaryFile file;
  std::stringstream in(raw);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string token;
    long spam = 0, ham = 0;
    if (first) {
      fields >> file.spamTotal >> file.hamTotal;
      first = false;
      continue;
    }
    std::getline(fields, token, '\t');
    fields >> spam >> ham;
    file.tokens[token] = {spam, ham};
  }
  return file;
}

// Requests that learn nothing and let each host sync twice, a poll apart.
void Settle(const ScratchFolder& folder, std::vector<std::unique_ptr<Host>>* hosts) {
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (auto& host : *hosts) host->Drain(folder);
    for (auto& host : *hosts) ASSERT_TRUE(host->Answered()) << ReadFile(host->log);
  }
}

// Each host's answers to the probes, one string per host.
std::vector<std::string> Answers(std::vector<std::unique_ptr<Host>>* hosts,
                                 const std::vector<std::string>& probes) {
  std::vector<std::string> answers;
  for (auto& host : *hosts) {
    size_t before = host->sent;
    for (const std::string& probe : probes) host->Send(probe);
    EXPECT_TRUE(host->Answered());
    std::vector<std::string> lines = Lines(ReadFile(host->out));
    std::string mine;
    for (size_t i = before; i < lines.size(); ++i) mine += lines[i] + "\n";
    answers.push_back(mine);
  }
  return answers;
}

class RedisDictionary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qxtest::RedisInstalled()) GTEST_SKIP() << "redis-server and redis-cli are not installed (Debian: redis-server, redis-tools)";
    SetSharedSettings(folder_);
    SetString(QX_MAIN_KEY, "Bayesian Shared Dictionary Journal", folder_ / "farm.journal");
    QxRegReopen();
    redis_ = std::make_unique<qxtest::RedisServer>(folder_.path(), qxtest::FreePort());
    ASSERT_TRUE(redis_->Start()) << ReadFile(folder_ / ("redis-" + std::to_string(redis_->port()) + ".log"));
    path_ = "redis://127.0.0.1:" + std::to_string(redis_->port()) + "/farm";
  }

  ScratchFolder folder_;
  std::unique_ptr<qxtest::RedisServer> redis_;
  std::string path_;
};

TEST_F(RedisDictionary, ThreeHostsEndWithTheTableOfOneAndALateOneCatchesUp) {
  std::vector<std::vector<std::string>> shares;
  std::vector<std::string> all, probes;
  for (int p = 0; p < 3; ++p) {
    shares.push_back(Requests(folder_, "p" + std::to_string(p), 16));
    all.insert(all.end(), shares.back().begin(), shares.back().end());
    probes.push_back(ClassifyRequest(folder_ / ("p" + std::to_string(p) + "mark0.eml")));
    probes.push_back(ClassifyRequest(folder_ / ("p" + std::to_string(p) + "mark3.eml")));
  }
  DictionaryFile expected = OneProcessLearning(folder_, "Token\t0\t0\n", all);
  ASSERT_EQ(24, expected.hamTotal);
  std::vector<std::unique_ptr<Host>> reference;
  reference.push_back(std::make_unique<Host>(folder_, folder_ / "alone.txt", "reference"));
  const std::string answers = Answers(&reference, probes)[0];
  // The reference saves nothing more: it learned nothing.
  ASSERT_EQ(0, reference[0]->process.Close());

  std::vector<std::unique_ptr<Host>> hosts;
  for (int p = 0; p < 3; ++p) {
    hosts.push_back(std::make_unique<Host>(folder_, path_, "host" + std::to_string(p)));
    ASSERT_TRUE(hosts.back()->process.started());
  }
  for (size_t i = 0; i < shares[0].size(); ++i) {
    for (int p = 0; p < 3; ++p) hosts[p]->Send(shares[p][i]);
  }
  for (auto& host : hosts) ASSERT_TRUE(host->Answered()) << ReadFile(host->log);
  WaitASecond();   // the queues drain at the next request
  Settle(folder_, &hosts);
  for (const std::string& answer : Answers(&hosts, probes)) EXPECT_EQ(answers, answer);
  // 2: the drains ask for an absent message, answered FAIL.
  for (auto& host : hosts) EXPECT_EQ(2, host->process.Close()) << ReadFile(host->log);

  DictionaryFile snapshot = SnapshotOf(*redis_, "farm");
  EXPECT_EQ(expected.hamTotal, snapshot.hamTotal);
  EXPECT_EQ(expected.spamTotal, snapshot.spamTotal);
  EXPECT_EQ(expected.tokens, snapshot.tokens);

  // A process started now reads the snapshot, not the whole stream.
  std::vector<std::unique_ptr<Host>> late;
  late.push_back(std::make_unique<Host>(folder_, path_, "late"));
  EXPECT_EQ(answers, Answers(&late, probes)[0]);
  EXPECT_EQ(0, late[0]->process.Close());
  std::string log = ReadFile(late[0]->log);
  EXPECT_EQ(std::string::npos, log.find("stream position 0-0")) << log;
}

TEST_F(RedisDictionary, RedisKilledInABurstAndStartedEmptyCountsEveryMessageOnce) {
  std::vector<std::string> requests = Requests(folder_, "burst", 40);
  DictionaryFile expected = OneProcessLearning(folder_, "Token\t0\t0\n", requests);

  std::vector<std::unique_ptr<Host>> hosts;
  hosts.push_back(std::make_unique<Host>(folder_, path_, "host"));
  Host& host = *hosts[0];
  for (size_t i = 0; i < requests.size() / 2; ++i) host.Send(requests[i]);
  ASSERT_TRUE(host.Answered());
  redis_->Kill();
  for (size_t i = requests.size() / 2; i < requests.size(); ++i) host.Send(requests[i]);
  ASSERT_TRUE(host.Answered());
  WaitASecond();
  host.Drain(folder_);
  ASSERT_TRUE(host.Answered());
  ASSERT_TRUE(redis_->Start());
  // A try a second while Redis is away: requests for two and a half
  // seconds find it back.
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    host.Drain(folder_);
    ASSERT_TRUE(host.Answered());
  }
  Settle(folder_, &hosts);
  EXPECT_EQ(2, host.process.Close());   // the drains' absent message is answered FAIL
  std::string log = ReadFile(host.log);
  size_t unreachable = 0;
  for (size_t at = log.find("unreachable"); at != std::string::npos; at = log.find("unreachable", at + 1)) {
    unreachable++;
  }
  EXPECT_EQ(1u, unreachable) << log;
  EXPECT_NE(std::string::npos, log.find("was found empty")) << log;
  EXPECT_NE(std::string::npos, log.find("reachable again")) << log;

  DictionaryFile snapshot = SnapshotOf(*redis_, "farm");
  EXPECT_EQ(expected.hamTotal, snapshot.hamTotal);
  EXPECT_EQ(expected.spamTotal, snapshot.spamTotal);
  EXPECT_EQ(expected.tokens, snapshot.tokens);
}

}  // namespace

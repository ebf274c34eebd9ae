// tests/robust/robust_redis_test.cpp: the dictionary shared through a real
// redis-server (Debian's package), started by each case on 127.0.0.1 at a
// free port in the case's folder and stopped by its PID. Three qxhost
// processes learning different messages end with the same table, equal to
// one process that learned them all (their answers to the same messages, and
// the snapshot they leave); a process started later catches up from the
// snapshot; Redis killed in the middle of a burst and started again empty
// still ends with every message counted exactly once, and three hosts
// through such a restart agree on one rewritten snapshot; a host killed while
// Redis hangs leaves its learning in its journal, which the next process
// sends, each message once; two hosts on a master with a replica and a
// Sentinel follow the replica that Sentinel promotes when the master is
// killed, losing and doubling nothing; a Redis that takes
// connections and never answers (paused) keeps no request waiting; the
// path forms are checked whole; qxcorpus extend publishes to the stream;
// malformed stream entries count only what they carry.
// Linux only.
// ctest: serial (qxhost shares the machine-wide update mutex)
// ctest: tsan (the sync thread beside the request threads)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// Waits (at most limitMs) until the command's output holds the text.
bool WaitForCli(const qxtest::RedisServer& redis, const std::string& command,
                const std::string& text, int limitMs) {
  for (int waited = 0; waited < limitMs; waited += 20) {
    if (redis.Cli(command).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The snapshot holds the totals and tokens of the one-process reference.
void ExpectSameTable(const DictionaryFile& expected, const DictionaryFile& snapshot) {
  EXPECT_EQ(expected.hamTotal, snapshot.hamTotal);
  EXPECT_EQ(expected.spamTotal, snapshot.spamTotal);
  EXPECT_EQ(expected.tokens, snapshot.tokens);
}

// Waits (at most ten seconds) until the file holds the text.
bool WaitForText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// qxhost run by fork and exec, so that it can be killed as a crash would.
struct KillableHost {
  KillableHost(const ScratchFolder& folder, const std::string& dictionary, const std::string& name)
      : out(folder / (name + "-out.txt")), log(folder / (name + "-log.txt")) {
    QxRegReopen();
    int ends[2];
    if (pipe(ends) != 0) return;
    std::string init = Tag("FILENAME", dictionary);
    std::string program = std::string(QX_BUILD_DIR) + "/qxhost";
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
      dup2(ends[0], 0);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      for (int other = 3; other < 1024; ++other) close(other);
      execl(program.c_str(), "qxhost", "--init", init.c_str(), "--out", out.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(ends[0]);
    input = ends[1];
  }
  ~KillableHost() { Kill(); }
  void Send(const std::string& request) {
    std::string line = request + "\n";
    ASSERT_EQ((ssize_t)line.size(), write(input, line.data(), line.size()));
    sent++;
  }
  bool Answered() { return WaitForFileLines(out, sent); }
  void Signal(int number) {
    if (pid > 0) kill(pid, number);
  }
  void Kill() {
    if (input >= 0) close(input);
    input = -1;
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  std::string out, log;
  pid_t pid = -1;
  int input = -1;
  size_t sent = 0;
};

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
  ExpectSameTable(expected, snapshot);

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
  EXPECT_EQ(1u, Occurrences(log, "unreachable")) << log;
  EXPECT_NE(std::string::npos, log.find("was found empty")) << log;
  EXPECT_NE(std::string::npos, log.find("reachable again")) << log;

  DictionaryFile snapshot = SnapshotOf(*redis_, "farm");
  ExpectSameTable(expected, snapshot);
}

// Every request while Redis hangs answers well inside the 500 ms a read of
// Redis may wait: no request makes a network call. What was learned
// meanwhile (its sends may reach Redis after their replies were given up)
// is counted once when Redis answers again.
TEST_F(RedisDictionary, RedisThatNeverAnswersKeepsNoRequestWaiting) {
  std::vector<std::string> requests = Requests(folder_, "hang", 24);
  DictionaryFile expected = OneProcessLearning(folder_, "Token\t0\t0\n", requests);
  std::vector<std::unique_ptr<Host>> hosts;
  hosts.push_back(std::make_unique<Host>(folder_, path_, "host"));
  Host& host = *hosts[0];
  for (size_t i = 0; i < requests.size() / 2; ++i) host.Send(requests[i]);
  ASSERT_TRUE(host.Answered());
  WaitASecond();
  Settle(folder_, &hosts);

  redis_->Pause();
  const std::string probe = ClassifyRequest(folder_ / "hangmark0.eml");
  long slowest = 0;
  size_t next = requests.size() / 2;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    // Learning requests among the probes; the queue drains once a second.
    const std::string& request = next < requests.size() ? requests[next++] : probe;
    auto start = std::chrono::steady_clock::now();
    host.Send(request);
    ASSERT_TRUE(host.Answered());
    long took = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start).count();
    if (took > slowest) slowest = took;
  }
  EXPECT_LT(slowest, 400) << ReadFile(host.log);
  EXPECT_TRUE(WaitForText(host.log, "unreachable")) << ReadFile(host.log);
  redis_->Resume();
  EXPECT_TRUE(WaitForText(host.log, "reachable again")) << ReadFile(host.log);
  EXPECT_EQ(2, host.process.Close());   // the drains' absent message is answered FAIL
  EXPECT_EQ(1u, Occurrences(ReadFile(host.log), "unreachable")) << ReadFile(host.log);

  DictionaryFile snapshot = SnapshotOf(*redis_, "farm");
  ExpectSameTable(expected, snapshot);
}

// The host is killed after learning while Redis hangs; some of its sends
// may still reach Redis when it answers again, their replies lost. The
// next process on the same journal setting sends the rest: every message
// once.
TEST_F(RedisDictionary, HostKilledWhileRedisHangsLeavesItsLearningToTheNext) {
  std::vector<std::string> requests = Requests(folder_, "kill", 24);
  DictionaryFile expected = OneProcessLearning(folder_, "Token\t0\t0\n", requests);
  {
    KillableHost host(folder_, path_, "doomed");
    ASSERT_GT(host.pid, 0);
    for (size_t i = 0; i < requests.size() / 2; ++i) host.Send(requests[i]);
    ASSERT_TRUE(host.Answered()) << ReadFile(host.log);
    WaitASecond();
    host.Send(ClassifyRequest(folder_ / "absent.eml"));   // drains the queue
    ASSERT_TRUE(host.Answered());
    redis_->Pause();
    for (size_t i = requests.size() / 2; i < requests.size(); ++i) host.Send(requests[i]);
    ASSERT_TRUE(host.Answered());
    WaitASecond();
    host.Send(ClassifyRequest(folder_ / "absent.eml"));
    ASSERT_TRUE(host.Answered());
    host.Kill();
    redis_->Resume();
  }
  std::vector<std::unique_ptr<Host>> hosts;
  hosts.push_back(std::make_unique<Host>(folder_, path_, "heir"));
  Settle(folder_, &hosts);
  EXPECT_EQ(2, hosts[0]->process.Close());
  std::string log = ReadFile(hosts[0]->log);
  EXPECT_NE(std::string::npos, log.find("learned messages wait to be sent")) << log;

  DictionaryFile snapshot = SnapshotOf(*redis_, "farm");
  ExpectSameTable(expected, snapshot);
  // Nothing is left waiting: the heir's journal went once all was sent.
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find("farm.journal")) << entry.path();
  }
}

// Three hosts, Redis restarted empty while they learn: one of them (the
// holder of the lock) writes the snapshot again, the others re-read it, and
// all end with the table of one process that learned everything.
TEST_F(RedisDictionary, ThreeHostsThroughARestartEmptyAgreeOnOneRewrittenSnapshot) {
  std::vector<std::vector<std::string>> shares;
  std::vector<std::string> all, probes;
  for (int p = 0; p < 3; ++p) {
    shares.push_back(Requests(folder_, "r" + std::to_string(p), 12));
    probes.push_back(ClassifyRequest(folder_ / ("r" + std::to_string(p) + "mark0.eml")));
  }
  // One process learning them in the order they reach the stream: first
  // halves, then second halves (the counts do not depend on the order).
  for (int half = 0; half < 2; ++half) {
    for (int p = 0; p < 3; ++p) all.insert(all.end(), shares[p].begin() + half * 6, shares[p].begin() + half * 6 + 6);
  }
  DictionaryFile expected = OneProcessLearning(folder_, "Token\t0\t0\n", all);
  std::vector<std::unique_ptr<Host>> reference;
  reference.push_back(std::make_unique<Host>(folder_, folder_ / "alone.txt", "reference"));
  const std::string answers = Answers(&reference, probes)[0];
  ASSERT_EQ(0, reference[0]->process.Close());

  std::vector<std::unique_ptr<Host>> hosts;
  for (int p = 0; p < 3; ++p) hosts.push_back(std::make_unique<Host>(folder_, path_, "host" + std::to_string(p)));
  for (int p = 0; p < 3; ++p) {
    for (int i = 0; i < 6; ++i) hosts[p]->Send(shares[p][i]);
  }
  for (auto& host : hosts) ASSERT_TRUE(host->Answered()) << ReadFile(host->log);
  WaitASecond();
  Settle(folder_, &hosts);
  redis_->Kill();
  for (int p = 0; p < 3; ++p) {
    for (int i = 6; i < 12; ++i) hosts[p]->Send(shares[p][i]);
  }
  for (auto& host : hosts) ASSERT_TRUE(host->Answered());
  WaitASecond();
  for (auto& host : hosts) host->Drain(folder_);
  ASSERT_TRUE(redis_->Start());
  // A try a second while Redis is away.
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& host : hosts) host->Drain(folder_);
  }
  Settle(folder_, &hosts);
  for (const std::string& answer : Answers(&hosts, probes)) EXPECT_EQ(answers, answer);
  size_t writers = 0;
  for (auto& host : hosts) {
    EXPECT_EQ(2, host->process.Close());
    writers += Occurrences(ReadFile(host->log), "written again from this process's table");
  }
  EXPECT_EQ(1u, writers) << ReadFile(hosts[0]->log) << ReadFile(hosts[1]->log) << ReadFile(hosts[2]->log);

  DictionaryFile snapshot = SnapshotOf(*redis_, "farm");
  ExpectSameTable(expected, snapshot);
}

// The master is killed once what was learned has reached the replica
// (replication is asynchronous: a write the replica never got is the
// journal's to send again, and stays there until WAIT says a replica has
// it). Sentinel promotes the replica; both hosts follow it, learn on, and
// end with every message counted once.
TEST_F(RedisDictionary, MasterKilledBesideAReplicaAndSentinelLosesAndDoublesNothing) {
  const std::string master = std::to_string(redis_->port());
  qxtest::RedisServer replica(folder_.path(), qxtest::FreePort(), {"--replicaof", "127.0.0.1", master});
  ASSERT_TRUE(replica.Start());
  ASSERT_TRUE(WaitForCli(replica, "INFO replication", "master_link_status:up", 10000));
  std::unique_ptr<qxtest::RedisServer> sentinel(
      qxtest::RedisServer::MakeSentinel(folder_.path(), qxtest::FreePort(), "farmmaster", redis_->port()));
  ASSERT_TRUE(sentinel && sentinel->Start());
  const std::string replicaPort = std::to_string(replica.port());
  ASSERT_TRUE(WaitForCli(*sentinel, "SENTINEL replicas farmmaster", replicaPort, 15000));
  const std::string path = "redis://sentinel@127.0.0.1:" + std::to_string(sentinel->port()) + "/farmmaster/farm";

  std::vector<std::vector<std::string>> shares;
  std::vector<std::string> all;
  for (int p = 0; p < 2; ++p) {
    shares.push_back(Requests(folder_, "f" + std::to_string(p), 12));
    all.insert(all.end(), shares.back().begin(), shares.back().end());
  }
  DictionaryFile expected = OneProcessLearning(folder_, "Token\t0\t0\n", all);
  std::vector<std::unique_ptr<Host>> hosts;
  for (int p = 0; p < 2; ++p) hosts.push_back(std::make_unique<Host>(folder_, path, "host" + std::to_string(p)));
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < 6; ++i) hosts[p]->Send(shares[p][i]);
  }
  for (auto& host : hosts) ASSERT_TRUE(host->Answered()) << ReadFile(host->log);
  WaitASecond();
  Settle(folder_, &hosts);
  const std::string length = redis_->Cli("XLEN qx:farm:stream");
  ASSERT_NE("0", length);
  ASSERT_TRUE(WaitForCli(replica, "XLEN qx:farm:stream", length, 5000));

  redis_->Kill();
  ASSERT_TRUE(WaitForCli(*sentinel, "SENTINEL get-master-addr-by-name farmmaster", replicaPort, 30000))
      << ReadFile(folder_ / ("redis-" + std::to_string(sentinel->port()) + ".log"));
  for (int p = 0; p < 2; ++p) {
    for (int i = 6; i < 12; ++i) hosts[p]->Send(shares[p][i]);
  }
  for (auto& host : hosts) ASSERT_TRUE(host->Answered());
  WaitASecond();
  // A try a second while the master is away.
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& host : hosts) host->Drain(folder_);
  }
  Settle(folder_, &hosts);
  for (auto& host : hosts) {
    EXPECT_EQ(2, host->process.Close());
    EXPECT_NE(std::string::npos, ReadFile(host->log).find("farmmaster is 127.0.0.1:" + replicaPort))
        << ReadFile(host->log);
  }
  DictionaryFile snapshot = SnapshotOf(replica, "farm");
  ExpectSameTable(expected, snapshot);
  sentinel->Stop();
  replica.Stop();
}

// Malformed paths are refused with the line that names both forms; a
// well-formed Sentinel path whose Sentinel is away is taken, and says so.
TEST_F(RedisDictionary, PathFormsAreCheckedWhole) {
  const std::string away = std::to_string(qxtest::FreePort());
  const std::string wide(300, 'h');
  struct Case {
    std::string path;
    const char* line;
  } cases[] = {
      {"redis://", "is not of the form"},
      {"redis:///farm", "is not of the form"},
      {"redis://127.0.0.1:0/farm", "is not of the form"},
      {"redis://127.0.0.1:99999/farm", "is not of the form"},
      {"redis://127.0.0.1:6x/farm", "is not of the form"},
      {"redis://" + wide + ":1/farm", "is not of the form"},
      {"redis://127.0.0.1:1/bad name", "is not of the form"},
      {"redis://127.0.0.1:1/", "is not of the form"},
      {"redis://sentinel@/m/farm", "is not of the form"},
      {"redis://sentinel@127.0.0.1:1/farm", "is not of the form"},
      {"redis://sentinel@127.0.0.1:1,/m/farm", "is not of the form"},
      {"redis://sentinel@127.0.0.1:1/m!/farm", "is not of the form"},
      {"redis://sentinel@a,b,c,d,e,f,g,h,i/m/farm", "is not of the form"},
      {"redis://sentinel@127.0.0.1:" + away + ",127.0.0.1:" + away + "/m/farm",
       "no Sentinel of m named a reachable master"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Host host(folder_, c.path, "path" + std::to_string(n++));
    host.Drain(folder_);
    ASSERT_TRUE(host.Answered()) << c.path;
    EXPECT_EQ(2, host.process.Close()) << c.path;
    EXPECT_NE(std::string::npos, ReadFile(host.log).find(c.line)) << c.path << "\n" << ReadFile(host.log);
  }
}

// Two hosts at different positions when Redis restarts empty: the one
// behind writes the snapshot again (the other is held stopped meanwhile),
// and the one ahead adopts it rather than keep a table no other process
// has: both answer alike. What only the one ahead had applied is gone
// with what Redis lost.
TEST_F(RedisDictionary, HostsAtDifferentPositionsThroughARestartEmptyEndAlike) {
  std::vector<std::string> first = Requests(folder_, "d1", 12);
  std::vector<std::string> second = Requests(folder_, "d2", 12);
  std::vector<std::string> probes = {ClassifyRequest(folder_ / "d1mark0.eml"),
                                     ClassifyRequest(folder_ / "d2mark0.eml"),
                                     ClassifyRequest(folder_ / "d2mark3.eml")};
  KillableHost ahead(folder_, path_, "ahead"), behind(folder_, path_, "behind");
  ASSERT_TRUE(ahead.pid > 0 && behind.pid > 0);
  auto drain = [&](KillableHost& host) {
    host.Send(ClassifyRequest(folder_ / "absent.eml"));
    ASSERT_TRUE(host.Answered()) << ReadFile(host.log);
  };
  for (const std::string& request : first) ahead.Send(request);
  ASSERT_TRUE(ahead.Answered());
  WaitASecond();
  drain(ahead);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  drain(behind);
  behind.Signal(SIGSTOP);
  for (const std::string& request : second) ahead.Send(request);
  ASSERT_TRUE(ahead.Answered());
  WaitASecond();
  drain(ahead);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  redis_->Kill();
  ASSERT_TRUE(redis_->Start());
  ahead.Signal(SIGSTOP);
  behind.Signal(SIGCONT);
  EXPECT_TRUE(WaitForText(behind.log, "written again from this process's table")) << ReadFile(behind.log);
  ahead.Signal(SIGCONT);
  EXPECT_TRUE(WaitForText(ahead.log, "is this process's table")) << ReadFile(ahead.log);
  std::vector<std::string> answers;
  for (KillableHost* host : {&ahead, &behind}) {
    size_t before = host->sent;
    for (const std::string& probe : probes) host->Send(probe);
    ASSERT_TRUE(host->Answered());
    std::vector<std::string> lines = Lines(ReadFile(host->out));
    std::string mine;
    for (size_t i = before; i < lines.size(); ++i) mine += lines[i] + "\n";
    answers.push_back(mine);
  }
  EXPECT_EQ(answers[0], answers[1]);
}

// qxcorpus extend on a redis:// dictionary publishes what it learns, and a
// host running beside it takes it from the stream.
TEST_F(RedisDictionary, CorpusExtendPublishesToTheSharedDictionary) {
  std::vector<std::unique_ptr<Host>> hosts;
  hosts.push_back(std::make_unique<Host>(folder_, path_, "host"));
  std::filesystem::create_directories(folder_ / "spam");
  std::filesystem::create_directories(folder_ / "ham");
  folder_.Copy("spam1.eml", "spam/1.eml");
  folder_.Copy("ham1.eml", "ham/1.eml");
  folder_.Copy("ham2.eml", "ham/2.eml");
  std::string command = std::string("'") + QX_BUILD_DIR + "/qxcorpus' extend '" + (folder_ / "spam") +
                        "' '" + (folder_ / "ham") + "' '" + path_ + "'";
  ASSERT_EQ(0, RunProgram(command, "", folder_ / "extend.log")) << ReadFile(folder_ / "extend.log");
  DictionaryFile snapshot = SnapshotOf(*redis_, "farm");
  EXPECT_EQ(1, snapshot.spamTotal);
  EXPECT_EQ(2, snapshot.hamTotal);
  Settle(folder_, &hosts);
  EXPECT_EQ(2, hosts[0]->process.Close());
  // The host's own save at its clean-up writes the table it read.
  DictionaryFile after = SnapshotOf(*redis_, "farm");
  EXPECT_EQ(snapshot.tokens, after.tokens);
  EXPECT_EQ(2, after.hamTotal);
}

// What a stream holds may have been written by anything that reached Redis:
// each entry counts what it carries and nothing else. Texts and counts pair
// up in turn; a text with no count after it ends the entry; an empty text, a
// count of 0 or one that is not a number adds nothing; a count beyond the
// top is held at it; an entry of an unknown class moves the position only.
TEST_F(RedisDictionary, MalformedStreamEntriesCountOnlyWhatTheyCarry) {
  const std::string stream = "XADD qx:farm:stream '*' id ";
  ASSERT_NE("", redis_->Cli(stream + "e1 c S t 'good\t2\t\t3\tzero\t0\tword\tx\tbig\t99999999999\tgood\t1\tlast'"));
  ASSERT_NE("", redis_->Cli(stream + "e2 c Q t 'other\t5'"));
  ASSERT_NE("", redis_->Cli(stream + "e3 c H"));
  ASSERT_NE("", redis_->Cli(stream + "e4 c H t 'tail'"));
  ASSERT_NE("", redis_->Cli(stream + "e5 c H t 'good\t4'"));
  std::vector<std::unique_ptr<Host>> hosts;
  hosts.push_back(std::make_unique<Host>(folder_, path_, "host"));
  Settle(folder_, &hosts);
  EXPECT_EQ(2, hosts[0]->process.Close()) << ReadFile(hosts[0]->log);
  DictionaryFile snapshot = SnapshotOf(*redis_, "farm");
  EXPECT_EQ(1, snapshot.spamTotal);
  EXPECT_EQ(3, snapshot.hamTotal);
  std::map<std::string, std::pair<long, long>> expected = {
      {"good", {3, 4}}, {"big", {2147483647, 0}}};
  EXPECT_EQ(expected, snapshot.tokens);
}

}  // namespace

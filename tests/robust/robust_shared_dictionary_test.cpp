// tests/robust/robust_shared_dictionary_test.cpp: several processes on one
// dictionary file and one registry. Three qxhost processes learn different
// messages (automatic training by the address lists, and queued requests)
// while "Bayesian-Save" is set again and again, so their saves land between
// each other's learning; the file they leave must hold exactly what one
// process learning every message leaves. And qxcorpus extend, run on the
// file while a qxhost that has loaded it goes on learning, loses neither
// side's messages.
// ctest: serial (qxhost and qxcorpus share the machine-wide update mutex)
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/settings.h"
#include "tests/robust/robust_learning_support.h"
#include "tests/support/host_support.h"

using namespace hosttest;
using namespace learningtest;

namespace {

TEST(SharedDictionary, ThreeHostsLearningAtOnceLoseNothing) {
  ScratchFolder folder;
  SetSharedSettings(folder);
  std::string dictionary = folder.Copy("dictionary.txt");
  const std::string first = ReadFile(dictionary);
  std::vector<std::vector<std::string>> shares;
  std::vector<std::string> all;
  for (int p = 0; p < 3; ++p) {
    shares.push_back(Requests(folder, "p" + std::to_string(p), 24));
    all.insert(all.end(), shares.back().begin(), shares.back().end());
  }
  DictionaryFile expected = OneProcessLearning(folder, first, all);
  ASSERT_EQ(10 + 36, expected.hamTotal);
  ASSERT_EQ(10 + 36, expected.spamTotal);

  std::vector<std::unique_ptr<Host>> hosts;
  for (int p = 0; p < 3; ++p) {
    hosts.push_back(std::make_unique<Host>(folder, dictionary, "host" + std::to_string(p)));
    ASSERT_TRUE(hosts.back()->process.started());
  }
  // All three have loaded the file before anyone learns or saves.
  for (auto& host : hosts) host->Drain(folder);
  for (auto& host : hosts) ASSERT_TRUE(host->Answered()) << ReadFile(host->log);

  // Each learns its share, a request at a time turn about, while the save
  // flag is set again after every few requests: whichever process reads it
  // first saves in the middle of the others' learning.
  for (size_t i = 0; i < shares[0].size(); ++i) {
    for (int p = 0; p < 3; ++p) hosts[p]->Send(shares[p][i]);
    if (i % 5 == 4) SetDword(QX_MAIN_KEY, "Bayesian-Save", 1);
    QxRegReopen();
  }
  for (auto& host : hosts) ASSERT_TRUE(host->Answered()) << ReadFile(host->log);
  WaitASecond();
  for (auto& host : hosts) host->Drain(folder);
  for (auto& host : hosts) ASSERT_TRUE(host->Answered()) << ReadFile(host->log);
  // The clean-up of each saves what it has not saved yet.
  // 2: the drains ask for an absent message, answered FAIL.
  for (auto& host : hosts) EXPECT_EQ(2, host->process.Close()) << ReadFile(host->log);

  DictionaryFile shared = ParseDictionary(dictionary);
  EXPECT_EQ(expected.hamTotal, shared.hamTotal);
  EXPECT_EQ(expected.spamTotal, shared.spamTotal);
  EXPECT_EQ(expected.tokens, shared.tokens);
  for (int p = 0; p < 3; ++p) {
    std::string mark = "p" + std::to_string(p) + "mark3";
    EXPECT_EQ(1u, shared.tokens.count(mark)) << mark << " was lost";
  }
}

TEST(SharedDictionary, CorpusExtendBesideALearningHostLosesNeitherSide) {
  ScratchFolder folder;
  SetSharedSettings(folder);
  std::string dictionary = folder.Copy("dictionary.txt");
  const std::string first = ReadFile(dictionary);
  std::vector<std::string> requests = Requests(folder, "host", 8);
  std::string spam = folder / "spam";
  std::string ham = folder / "ham";
  ASSERT_EQ(0, mkdir(spam.c_str(), 0755));
  ASSERT_EQ(0, mkdir(ham.c_str(), 0755));
  for (int i = 0; i < 3; ++i) {
    WriteFile(spam + "/s" + std::to_string(i) + ".eml", Message("corpusspam" + std::to_string(i), i));
    WriteFile(ham + "/h" + std::to_string(i) + ".eml", Message("corpusham" + std::to_string(i), i + 5));
  }
  std::string extend = std::string("'") + QX_BUILD_DIR + "/qxcorpus' extend '" + spam + "' '" + ham + "' ";

  // One process after the other: the extension, then the host's learning.
  std::string alone = folder / "alone.txt";
  WriteFile(alone, first);
  ASSERT_EQ(0, RunProgram(extend + "'" + alone + "'", "", folder / "extend-alone.txt"))
      << ReadFile(folder / "extend-alone.txt");
  DictionaryFile expected = OneProcessLearning(folder, ReadFile(alone), requests);

  // The host loads the file and learns half; the extension runs to its end
  // and saves; the host learns the rest and saves at its clean-up.
  Host host(folder, dictionary, "host");
  ASSERT_TRUE(host.process.started());
  for (size_t i = 0; i < requests.size() / 2; ++i) host.Send(requests[i]);
  ASSERT_TRUE(host.Answered()) << ReadFile(host.log);
  ASSERT_EQ(0, RunProgram(extend + "'" + dictionary + "'", "", folder / "extend.txt"))
      << ReadFile(folder / "extend.txt");
  for (size_t i = requests.size() / 2; i < requests.size(); ++i) host.Send(requests[i]);
  WaitASecond();
  host.Drain(folder);
  ASSERT_TRUE(host.Answered()) << ReadFile(host.log);
  EXPECT_EQ(2, host.process.Close()) << ReadFile(host.log);   // the drains' FAIL

  DictionaryFile shared = ParseDictionary(dictionary);
  EXPECT_EQ(expected.hamTotal, shared.hamTotal);
  EXPECT_EQ(expected.spamTotal, shared.spamTotal);
  EXPECT_EQ(expected.tokens, shared.tokens);
  EXPECT_EQ(1u, shared.tokens.count("corpusham1"));
  EXPECT_EQ(1u, shared.tokens.count("hostmark0"));
}

}  // namespace

// tests/host/threads_test.cpp: many host threads calling into the library at once.
// qxhost runs a few thousand mixed requests (classifications with markup,
// training requests, a reload half-way) with one thread and with eight; the
// results must agree line by line and every queued request must be trained
// by the one drain at the end. The drain is held back during the run by a
// training interval of all bits set, which is read again at every check.
// ctest: serial (the machine-wide update mutex)
// ctest: tsan
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/settings.h"
#include "tests/support/host_support.h"

using namespace hosttest;

namespace {

const int kRequests = 3000;

// The part of a qxhost log that explains a failed run.
std::string Findings(const std::string& logPath) {
  std::string log = ReadFile(logPath);
  size_t warning = log.find("WARNING: ThreadSanitizer");
  if (warning == std::string::npos) warning = log.find("qxhost:");
  return log.substr(warning == std::string::npos ? 0 : warning, 6000);
}

struct RunOutcome {
  std::vector<std::string> lines;
  int64_t hamCounter = -1;
  int64_t spamCounter = -1;
  int64_t reloadAfter = -1;
  int status = -1;
};

RunOutcome RunMixed(int threads, int* queuedHam, int* queuedSpam) {
  RunOutcome outcome;
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  const char* sources[] = {"ham1.eml", "ham2.eml", "spam1.eml", "spam2.eml"};
  std::vector<std::string> messages;
  for (int m = 0; m < 12; ++m) {
    messages.push_back(folder.Copy(sources[m % 4], "message" + std::to_string(m) + ".eml"));
  }
  if (mkdir((folder / "dup").c_str(), 0755) != 0) ADD_FAILURE() << "no dup folder";
  SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 0xFFFFFFFFu);

  std::vector<std::string> requests;
  *queuedHam = *queuedSpam = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (i % 10 == 3) {
      bool ham = (i / 10) % 2 == 0;
      std::string name = "train" + std::to_string(i) + ".eml";
      std::string path = folder.Copy(sources[i % 4], name);
      requests.push_back(Tag("ACTION", ham ? "TRAIN-HAM" : "train-spam") + Tag("FILENAME", path));
      ++(ham ? *queuedHam : *queuedSpam);
    } else if (i % 50 == 7) {
      // The same file name in another folder, same class: dropped by the queue.
      int earlier = i - 4;
      bool ham = (earlier / 10) % 2 == 0;
      std::string path = folder.Copy("spam2.eml", "dup/train" + std::to_string(earlier) + ".eml");
      requests.push_back(Tag("ACTION", ham ? "TRAIN-HAM" : "TRAIN-SPAM") + Tag("FILENAME", path));
    } else {
      requests.push_back(ClassifyRequest(messages[(i * 7) % messages.size()]));
    }
  }

  std::string out = folder / "out.txt";
  HostProcess host("--threads " + std::to_string(threads) + " --init '" +
                       Tag("FILENAME", dictionary) + "'",
                   out, folder / "host.txt");
  if (!host.started()) {
    ADD_FAILURE() << "qxhost did not start";
    return outcome;
  }
  for (int i = 0; i < kRequests / 2; ++i) host.Send(requests[i]);
  EXPECT_TRUE(host.WaitForLines(kRequests / 2));
  SetDword(QX_MAIN_KEY, "Bayesian-Reload", 1);
  for (int i = kRequests / 2; i < kRequests; ++i) host.Send(requests[i]);
  EXPECT_TRUE(host.WaitForLines(kRequests));
  outcome.reloadAfter = GetDword(QX_MAIN_KEY, "Bayesian-Reload");
  // Let the drain happen: the interval is read at the next check.
  SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 0);
  usleep(1100 * 1000);
  host.Send(ClassifyRequest(messages[0]));
  EXPECT_TRUE(host.WaitForLines(kRequests + 1));
  outcome.status = host.Close();
  if (outcome.status != 0) ADD_FAILURE() << Findings(folder / "host.txt");
  outcome.lines = Lines(ReadFile(out));
  outcome.hamCounter = GetDword(QX_COUNTERS_KEY, QX_COUNTER_HAM);
  outcome.spamCounter = GetDword(QX_COUNTERS_KEY, QX_COUNTER_SPAM);
  return outcome;
}

TEST(Threads, EightThreadsGiveTheResultsOfOneAndLoseNoQueuedRequest) {
  int ham = 0, spam = 0;
  RunOutcome single = RunMixed(1, &ham, &spam);
  RunOutcome eight = RunMixed(8, &ham, &spam);
  ASSERT_EQ((size_t)kRequests + 1, single.lines.size());
  EXPECT_EQ(0, single.status);
  EXPECT_EQ(0, eight.status);
  EXPECT_EQ(single.lines, eight.lines);
  for (const RunOutcome* run : {&single, &eight}) {
    EXPECT_EQ(0, run->reloadAfter);
    EXPECT_EQ(10 + ham, run->hamCounter);
    EXPECT_EQ(10 + spam, run->spamCounter);
  }
  size_t classified = 0;
  for (const std::string& line : single.lines) classified += line.rfind("<RESULT><WC>", 0) == 0;
  EXPECT_GT(classified, (size_t)kRequests / 2);
}

TEST(Threads, AutomaticTrainingAlongsideClassificationsAndDrains) {
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  const auto& sources = kAutoTrainSources;
  UseAddressListTraining();
  SetDword(QX_MAIN_KEY, "Bayesian-Save", 1);
  // Every file is made first, so the requests reach the threads in one burst.
  const int requests = 800;
  std::vector<std::string> lines;
  for (int i = 0; i < requests; ++i) {
    int m = i % 4;
    std::string name = "m" + std::to_string(i) + ".eml";
    std::string path = folder.Copy(sources[m][0], name);
    if (i % 9 == 4) {
      lines.push_back(Tag("ACTION", "TRAIN-SPAM") + Tag("FILENAME", path));
    } else {
      lines.push_back(ClassifyRequest(path, folder.Copy(sources[m][1], name + ".cmd")));
    }
  }
  std::string out = folder / "out.txt";
  HostProcess host("--threads 8 --init '" + Tag("FILENAME", dictionary) + "'", out,
                   folder / "host.txt");
  ASSERT_TRUE(host.started());
  for (const std::string& line : lines) host.Send(line);
  EXPECT_TRUE(host.WaitForLines(requests));
  EXPECT_EQ(0, host.Close()) << Findings(folder / "host.txt");
  // The clean-up saved the dictionary in training mode: its totals are the
  // ones last published, and something was learned.
  DictionaryFile saved = ParseDictionary(dictionary);
  EXPECT_EQ(saved.hamTotal, GetDword(QX_COUNTERS_KEY, QX_COUNTER_HAM));
  EXPECT_EQ(saved.spamTotal, GetDword(QX_COUNTERS_KEY, QX_COUNTER_SPAM));
  EXPECT_GT(saved.hamTotal, 10);
  EXPECT_GT(saved.spamTotal, 10);
}

}  // namespace

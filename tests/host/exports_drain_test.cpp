// tests/host/exports_drain_test.cpp: when QX_Execute drains the training queue,
// when a classification runs automatic training, and what a lock failure
// leaves behind.
// Each case runs the core in a forked child (on Windows: the test program
// started again for the case) with the clock replaced through
// SetTimeSourceForTests and a private registry file; the child goes through
// process attach itself. A thread that ends holding the update mutex leaves
// it abandoned, which is how a lock failure is made here.
// ctest: serial (the machine-wide update mutex)
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "host/entry_points.h"
#include "host/queue.h"
#include "host/settings.h"
#include "host/time_source.h"
#include "platform/mutex.h"
#include "platform/system.h"
#include "tests/support/host_support.h"
#include "tests/support/process.h"

using namespace hosttest;

namespace {

std::atomic<uint32_t> gNow{0};
uint32_t FakeClock() { return gNow.load(); }

const uint32_t kStart = 4000000000u;   // close to the 32-bit wrap

// Runs body on the core in a process of its own, from the load state: the
// clock replaced, process attach, body, the host's clean-up and process
// detach (qxtest::RunCaseInChild: a forked child, or on Windows this case
// run again in the test program started anew). 0 when every expectation
// in the child held.
int RunCoreChild(const std::function<void()>& body) {
  QxRegReopen();
  return qxtest::RunCaseInChild([&] {
    gNow.store(kStart);
    SetTimeSourceForTests(FakeClock);
    OnProcessAttach();
    body();
    QX_CleanUp(nullptr, nullptr, nullptr, nullptr);
    OnProcessDetach();
    fflush(stdout);
    QxRegReopen();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

std::string Execute(const std::string& request, int32_t* length = nullptr) {
  char result[1024] = "untouched";
  int32_t ownLength = -7;
  EXPECT_EQ(1, QX_Execute(request.c_str(), nullptr, result, &ownLength));
  if (length) *length = ownLength;
  return result;
}

void Initialise(const std::string& dictionary) {
  QX_Initialize(Tag("FILENAME", dictionary).c_str(), nullptr, nullptr, nullptr);
}

std::string TrainHamRequest(const std::string& path) {
  return Tag("ACTION", "train-ham") + Tag("FILENAME", path);
}

// A thread that takes the update mutex and ends without giving it back.
void AbandonUpdateMutex() {
  std::thread([] { QxWaitForMutex(gUpdateMutex, QX_INFINITE); }).join();
}

class DrainTest : public ::testing::Test {
 protected:
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  std::string ham = folder.Copy("ham1.eml");
  std::string spam = folder.Copy("spam1.eml");
};

TEST_F(DrainTest, DrainsOnlyOnceTheIntervalHasPassed) {
  EXPECT_EQ(0, RunCoreChild([&] {
              Initialise(dictionary);
              EXPECT_EQ(kStart, gLastDrainTime.load());
              gNow = kStart + 1800;
              Execute(TrainHamRequest(ham));
              EXPECT_EQ(10, gDictionary.hamTotal);   // equal is not enough
              EXPECT_EQ(kStart, gLastDrainTime.load());
              gNow = kStart + 1801;
              Execute(TrainHamRequest(spam));   // trained at once, by its own drain
              EXPECT_EQ(12, gDictionary.hamTotal);
              EXPECT_EQ(kStart + 1801, gLastDrainTime.load());
              EXPECT_TRUE(gTrainingQueue.requests.empty());
              // An empty queue is drained as well and moves the time; the sum
              // wraps past 2^32 here.
              gNow = kStart + 1801 + 1801 + 400000000u;
              Execute(ClassifyRequest(ham));
              EXPECT_EQ(gNow.load(), gLastDrainTime.load());
            }));
}

TEST_F(DrainTest, ClockSetBackDrainsAtOnce) {
  EXPECT_EQ(0, RunCoreChild([&] {
              Initialise(dictionary);
              gNow = kStart - 1;
              Execute(TrainHamRequest(ham));
              EXPECT_EQ(11, gDictionary.hamTotal);
              EXPECT_EQ(kStart - 1, gLastDrainTime.load());
            }));
}

TEST_F(DrainTest, IntervalSettingIsReadAtTheFirstCheck) {
  SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 0);
  EXPECT_EQ(0, RunCoreChild([&] {
              Initialise(dictionary);
              Execute(TrainHamRequest(ham));   // no second has passed
              EXPECT_EQ(10, gDictionary.hamTotal);
              SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 1800);   // not read again
              gNow = kStart + 1;
              Execute(ClassifyRequest(spam));
              EXPECT_EQ(11, gDictionary.hamTotal);
            }));
}

TEST_F(DrainTest, TrainingRequestsWaitWhileNoDictionaryIsLoaded) {
  EXPECT_EQ(0, RunCoreChild([&] {
              gNow = kStart + 5000;   // long past any drain time
              Execute(TrainHamRequest(ham));
              EXPECT_EQ(1u, gTrainingQueue.requests.size());
              Initialise(dictionary);
              EXPECT_EQ(1u, gTrainingQueue.requests.size());
              QX_CleanUp(nullptr, nullptr, nullptr, nullptr);
              gNow = kStart + 9000;
              Execute(Tag("ACTION", "TRAIN-SPAM") + Tag("FILENAME", spam));
              EXPECT_EQ(2u, gTrainingQueue.requests.size());
              Initialise(dictionary);   // the queue outlives clean-up and initialise
              gNow = kStart + 9000 + 1801;
              Execute(ClassifyRequest(folder / "absent.eml"));
              EXPECT_EQ(11, gDictionary.hamTotal);
              EXPECT_EQ(11, gDictionary.spamTotal);
            }));
}

TEST_F(DrainTest, DrainThatCannotLockIsTriedAgainByTheNextRequest) {
  EXPECT_EQ(0, RunCoreChild([&] {
              Initialise(dictionary);
              Execute(TrainHamRequest(ham));
              AbandonUpdateMutex();
              gNow = kStart + 1801;
              Execute(TrainHamRequest(spam));
              EXPECT_EQ(10, gDictionary.hamTotal);
              EXPECT_EQ(kStart, gLastDrainTime.load());
              EXPECT_EQ(2u, gTrainingQueue.requests.size());
              Execute(ClassifyRequest(folder / "absent.eml"));
              EXPECT_EQ(12, gDictionary.hamTotal);
              EXPECT_EQ(kStart + 1801, gLastDrainTime.load());
            }));
}

// The classification reads this process's dictionary alone and takes no
// update mutex: one left abandoned does not fail it, and is found abandoned
// by the next request that needs it (here the drain).
TEST_F(DrainTest, ClassificationTakesNoUpdateMutex) {
  std::string before = ReadFile(ham);
  EXPECT_EQ(0, RunCoreChild([&] {
              Initialise(dictionary);
              Execute(TrainHamRequest(spam));
              AbandonUpdateMutex();
              int32_t length = 0;
              std::string result = Execute(ClassifyRequest(ham), &length);
              EXPECT_EQ(0u, result.find("<RESULT><WC>")) << result;
              EXPECT_EQ((int32_t)result.size(), length);
              EXPECT_NE(before, ReadFile(ham));   // marked
              gNow = kStart + 1801;
              Execute(ClassifyRequest(ham));      // its drain finds the mutex abandoned
              EXPECT_EQ(10, gDictionary.hamTotal);
              Execute(ClassifyRequest(ham));      // and the next one drains
              EXPECT_EQ(11, gDictionary.hamTotal);
            }));
}

TEST_F(DrainTest, ReloadThatCannotLockIsLeftForTheNextRequest) {
  EXPECT_EQ(0, RunCoreChild([&] {
              Initialise(dictionary);
              WriteFile(dictionary, "Token\t3\t4\n");
              SetDword(QX_MAIN_KEY, "Bayesian-Reload", 1);
              AbandonUpdateMutex();
              Execute(ClassifyRequest(ham));
              EXPECT_EQ(1, GetDword(QX_MAIN_KEY, "Bayesian-Reload"));
              EXPECT_EQ(10, gDictionary.spamTotal);
              Execute(ClassifyRequest(ham));
              EXPECT_EQ(0, GetDword(QX_MAIN_KEY, "Bayesian-Reload"));
              EXPECT_EQ(3, gDictionary.spamTotal);
              EXPECT_EQ(4, gDictionary.hamTotal);
            }));
}

#if !defined(_WIN32)
// Opens of a file since the last call, seen through inotify (close events
// keep two opens in a row from merging into one event).
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK)) {
    if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int Opens() {
    int count = 0;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t got;
    while ((got = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + got;) {
        struct inotify_event* event = (struct inotify_event*)p;
        if (event->mask & IN_OPEN) count++;
        p += sizeof(struct inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  int fd_;
};

#endif

// The automatic-training step runs only with training mode 1 and when no
// other request is training; otherwise it is skipped whole: no command file
// opened, nothing learned, "Bayesian-Save" left at 1, and the busy flag of
// the request that is training left set.
TEST_F(DrainTest, AutomaticTrainingStepOnlyInModeOneAndWhenNotBusy) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: inotify tells whether the command file was opened";
#else
  std::string command = folder.Copy("cmd_good.txt");
  SetString(QX_MAIN_KEY, "Good Mail Addresses", "*@example.com");
  SetString(QX_MAIN_KEY, "Known Spammer Addresses", "*");
  SetDword(QX_MAIN_KEY, "Bayesian Markup Status", 0);
  struct Case {
    uint32_t mode;
    int32_t busy;
    int opens;
    int32_t hamAfter;
    int64_t saveAfter;
  } cases[] = {
      {0, 0, 0, 10, 1},
      {2, 0, 0, 10, 1},
      {1, 1, 0, 10, 1},
      {1, 0, 1, 11, 0},   // good sender, authenticated: learned as ham and saved
  };
  EXPECT_EQ(0, RunCoreChild([&] {
              OpenWatch watch(command);
              ASSERT_TRUE(watch.ok());
              for (const Case& c : cases) {
                SetDword(QX_MAIN_KEY, "Bayesian Training Mode", c.mode);
                SetDword(QX_MAIN_KEY, "Bayesian-Save", 1);
                Initialise(dictionary);
                gAutoTrainBusy.store(c.busy);
                watch.Opens();
                int32_t length = 0;
                std::string result = Execute(ClassifyRequest(ham, command), &length);
                EXPECT_EQ(0u, result.find("<RESULT><WC>")) << c.mode;
                EXPECT_EQ((int32_t)result.size(), length);
                EXPECT_EQ(c.opens, watch.Opens()) << "mode " << c.mode << " busy " << c.busy;
                EXPECT_EQ(c.hamAfter, gDictionary.hamTotal) << c.mode;
                EXPECT_EQ(10, gDictionary.spamTotal) << c.mode;
                EXPECT_EQ(c.saveAfter, GetDword(QX_MAIN_KEY, "Bayesian-Save")) << c.mode;
                EXPECT_EQ(c.busy, gAutoTrainBusy.load()) << c.mode;
              }
              EXPECT_EQ(11, ParseDictionary(dictionary).hamTotal);   // the save was made
            }));
#endif
}

// A message that cannot be read fails before the scoring takes the update
// mutex, so the automatic-training step is the first to find it abandoned:
// the step is skipped, "Bayesian-Save" stays 1, and the busy flag is clear
// again, so the next request trains and saves.
TEST_F(DrainTest, AutomaticTrainingThatCannotLockIsSkippedAndNotLeftBusy) {
  std::string command = folder.Copy("cmd_good.txt");
  SetString(QX_MAIN_KEY, "Good Mail Addresses", "*@example.com");
  SetDword(QX_MAIN_KEY, "Bayesian Training Mode", 1);
  SetDword(QX_MAIN_KEY, "Bayesian-Save", 1);
  EXPECT_EQ(0, RunCoreChild([&] {
              Initialise(dictionary);
              AbandonUpdateMutex();
              testing::internal::CaptureStdout();
              EXPECT_EQ("<RESULT>FAIL</RESULT>",
                        Execute(ClassifyRequest(folder / "absent.eml", command)));
              std::string printed = testing::internal::GetCapturedStdout();
              EXPECT_NE(std::string::npos, printed.find("Automatic training skipped")) << printed;
              EXPECT_EQ(std::string::npos, printed.find("Training: Adding")) << printed;
              EXPECT_EQ(0, gAutoTrainBusy.load());
              EXPECT_EQ(1, GetDword(QX_MAIN_KEY, "Bayesian-Save"));
              Execute(ClassifyRequest(ham, command));
              EXPECT_EQ(11, gDictionary.hamTotal);
              EXPECT_EQ(0, GetDword(QX_MAIN_KEY, "Bayesian-Save"));
              EXPECT_EQ(11, ParseDictionary(dictionary).hamTotal);
            }));
}

}  // namespace

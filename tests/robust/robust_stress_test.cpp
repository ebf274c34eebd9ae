// tests/robust/robust_stress_test.cpp: qxhost with sixteen threads under a heavy mixed load.
// Phase A (automatic training finds no list, no drain): classifications of
// good, malformed and vanishing messages, queued training requests, while
// qxreg, run again and again from a test thread, sets "Bayesian-Reload" and
// "Bayesian-Save" to 1. Every classification of a file that stays put must
// equal what one thread answers over the same dictionary. Then the queue is
// drained once, and phase B runs with the address lists set and a drain after every
// request, the flags still flipped. Every queued or automatically trained
// message carries a word of its own, so the saved dictionary shows each one
// learned exactly once, and its totals must be the sum of them. A watchdog
// kills qxhost when no result comes for a minute: a deadlock fails the test.
// QX_STRESS_REQUESTS sets the number of requests: default 20,000, and 6,000
// in a sanitizer build, where the cost grows faster than the count (every
// flip makes an instrumented qxreg and a save of a growing dictionary).
// ctest: serial (the machine-wide update mutex)
// ctest: tsan
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/entry_points.h"
#include "host/settings.h"
#include "tests/support/host_support.h"

using namespace hosttest;

namespace {

// A sanitizer build runs the host several times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const int kDefaultRequests = 6000;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
const int kDefaultRequests = 6000;
#else
const int kDefaultRequests = 20000;
#endif
#else
const int kDefaultRequests = 20000;
#endif

const int kStallSeconds = 60;
const char kMainKey[] = "HKLM\\" QX_MAIN_KEY;

int RequestCount() {
  const char* value = getenv("QX_STRESS_REQUESTS");
  int count = value ? atoi(value) : 0;
  return count >= 100 ? count : kDefaultRequests;
}

// Runs QX_BUILD_DIR/qxreg with the arguments, its output thrown away.
int RunQxreg(const std::vector<std::string>& arguments) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    std::string program = QX_BUILD_DIR "/qxreg";
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int SetFlagWithQxreg(const char* name) {
  return RunQxreg({"add", kMainKey, "/v", name, "/t", "REG_DWORD", "/d", "1", "/f"});
}

// Another process setting the two request flags to 1, turn about, until stopped.
class FlagFlipper {
 public:
  // Every run between Start and Stop makes two flips at least, one of each.
  void Start() {
    stop_ = false;
    thread_ = std::thread([this] {
      for (int made = 0; !stop_.load() || made < 2; ++made) {
        if (SetFlagWithQxreg(flips_ % 2 == 0 ? "Bayesian-Reload" : "Bayesian-Save") != 0) {
          failures_++;
        }
        flips_++;
        usleep(50 * 1000);
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int flips() const { return flips_.load(); }
  int failures() const { return failures_.load(); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> flips_{0};
  std::atomic<int> failures_{0};
};

// qxhost with its input on a pipe, its log in a file, and a watchdog that
// kills it when the result file stops growing for kStallSeconds.
class WatchedHost {
 public:
  bool Start(const std::string& arguments, const std::string& outPath, const std::string& logPath) {
    outPath_ = outPath;
    QxRegReopen();
    int input[2];
    if (pipe(input) != 0) return false;
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], 0);
      close(input[0]);
      close(input[1]);
      std::string command = std::string("exec '") + QX_BUILD_DIR + "/qxhost' " + arguments +
                            " --out '" + outPath + "' > '" + logPath + "' 2>&1";
      execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(input[0]);
    if (pid_ < 0) {
      close(input[1]);
      return false;
    }
    pipe_ = fdopen(input[1], "w");
    watchdog_ = std::thread([this] { Watch(); });
    return pipe_ != nullptr;
  }
  ~WatchedHost() {
    if (pipe_ != nullptr) Close();
  }
  void Send(const std::string& line) {
    if (killed_.load() || pipe_ == nullptr) return;
    fputs(line.c_str(), pipe_);
    fputc('\n', pipe_);
  }
  void Flush() {
    if (pipe_ != nullptr) fflush(pipe_);
  }
  // Waits until the out file holds count lines; false when the host died
  // or the watchdog killed it.
  bool WaitForLines(size_t count) {
    Flush();
    while (LinesOut() < count) {
      if (killed_.load() || exited_.load()) return LinesOut() >= count;
      usleep(5000);
    }
    return true;
  }
  // Ends the input and waits for the exit; the exit status.
  int Close() {
    if (pipe_ != nullptr) {
      fclose(pipe_);
      pipe_ = nullptr;
    }
    while (!exited_.load()) usleep(5000);
    if (watchdog_.joinable()) watchdog_.join();
    return status_;
  }
  bool killedByWatchdog() const { return killed_.load(); }

 private:
  size_t LinesOut() {
    FILE* file = fopen(outPath_.c_str(), "rb");
    if (file == nullptr) return 0;
    if (fseek(file, (long)offset_, SEEK_SET) == 0) {
      char buffer[65536];
      size_t got;
      while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
        for (size_t i = 0; i < got; ++i) lines_ += buffer[i] == '\n';
        offset_ += got;
      }
    }
    fclose(file);
    return lines_;
  }
  void Watch() {
    long lastSize = -1;
    auto lastChange = std::chrono::steady_clock::now();
    for (;;) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        exited_ = true;
        return;
      }
      struct stat info;
      long size = stat(outPath_.c_str(), &info) == 0 ? (long)info.st_size : 0;
      auto now = std::chrono::steady_clock::now();
      if (size != lastSize) {
        lastSize = size;
        lastChange = now;
      } else if (!killed_.load() &&
                 now - lastChange > std::chrono::seconds(kStallSeconds)) {
        killed_ = true;
        kill(pid_, SIGKILL);
      }
      usleep(50 * 1000);
    }
  }

  std::string outPath_;
  pid_t pid_ = -1;
  FILE* pipe_ = nullptr;
  std::thread watchdog_;
  std::atomic<bool> killed_{false};
  std::atomic<bool> exited_{false};
  int status_ = -1;
  size_t offset_ = 0;
  size_t lines_ = 0;
};

// The part of a qxhost log that explains a failed run.
std::string Findings(const std::string& logPath) {
  std::string log = ReadFile(logPath);
  size_t start = log.find("WARNING: ThreadSanitizer");
  if (start == std::string::npos) start = log.find("qxhost:");
  if (start == std::string::npos) start = log.find("failed:");
  if (start == std::string::npos) start = log.find("refused:");
  if (start == std::string::npos) start = log.size() > 3000 ? log.size() - 3000 : 0;
  return log.substr(start, 6000);
}

bool IsResultLine(const std::string& line) {
  if (line == "<RESULT>FAIL</RESULT>") return true;
  long wc = 0, wf = 0;
  double sv = 0, cv = 0, sp = 0;
  int used = 0;
  if (sscanf(line.c_str(), "<RESULT><WC>%ld</WC><WF>%ld</WF><SV>%lf</SV><CV>%lf</CV><SP>%lf</SP></RESULT>%n",
             &wc, &wf, &sv, &cv, &sp, &used) != 5) {
    return false;
  }
  return used == (int)line.size() && sp >= 0 && sp <= 100;
}

// Words of the messages and of the first dictionary.
const char* kHamWords[] = {"meeting", "agenda", "project", "report", "review", "schedule",
                           "budget", "minutes", "quarterly", "colleague", "deadline", "invoice"};
const char* kSpamWords[] = {"viagra", "cheap", "pills", "winner", "lottery", "casino",
                            "discount", "bitcoin", "prince", "offer", "unsubscribe", "million"};
const char* kPlainWords[] = {"today", "please", "about", "there", "would", "could",
                             "their", "which", "other", "after", "first", "never"};

struct Corpus {
  std::mt19937 random{20261222};

  std::string Words(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      int kind = (int)(random() % 3);
      const char** list = kind == 0 ? kHamWords : kind == 1 ? kSpamWords : kPlainWords;
      text += std::string(list[random() % 12]) + (i % 9 == 8 ? "\r\n" : " ");
    }
    return text;
  }
  // A message; mark, when given, is a word no other message holds.
  std::string Message(const std::string& mark = "") {
    return "From: someone@example.com\r\nTo: bob@example.org\r\nSubject: " + Words(3) +
           "\r\n\r\n" + Words(20 + (int)(random() % 40)) + (mark.empty() ? "" : " " + mark) +
           "\r\n";
  }
};

std::string FirstDictionary() {
  std::string text = "Token\t100\t100\n";
  for (int i = 0; i < 12; ++i) {
    text += std::string(kHamWords[i]) + "\t" + std::to_string(1 + i % 3) + "\t" +
            std::to_string(20 + i) + "\n";
    text += std::string(kSpamWords[i]) + "\t" + std::to_string(20 + i) + "\t" +
            std::to_string(1 + i % 3) + "\n";
    text += std::string(kPlainWords[i]) + "\t" + std::to_string(5 + i) + "\t" +
            std::to_string(9 - i % 4) + "\n";
  }
  return text;
}

// Messages that are not what a reader expects; their answers do not change.
std::vector<std::pair<std::string, std::string>> MalformedMessages() {
  std::vector<std::pair<std::string, std::string>> files;
  files.push_back({"empty.eml", ""});
  std::string binary;
  std::mt19937 random(7);
  for (int i = 0; i < 6000; ++i) binary += (char)(random() % 256);
  files.push_back({"binary.eml", binary});
  // Headers only. (It ends in a line end: a last line without one is not
  // read, so the first markup, which ends it, would change the answer.)
  files.push_back({"no_body.eml", "From: a@example.com\r\nSubject: cheap pills winner\r\n"});
  files.push_back({"open_mime.eml",
                   "Subject: offer\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                   "--b1\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                   "Y2hlYXAgcGlsbHM=*&^%$\r\n--b1\r\nContent-Type: text/html\r\n\r\n<p>casino"});
  files.push_back({"long_line.eml", "Subject: budget\r\n\r\n" + std::string(200000, 'x') + " agenda\r\n"});
  files.push_back({"nul_bytes.eml", std::string("Subject: meeting\0agenda\r\n\r\nreport\0viagra\r\n", 40)});
  return files;
}

struct Request {
  std::string text;
  int vanishes = -1;          // index of the vanishing file it names, or -1
};

// Phase A: the requests, and the queued messages with the class of each.
struct PhaseA {
  std::vector<Request> requests;
  std::vector<std::string> vanishing;          // paths, removed during the run
  std::vector<std::pair<std::string, bool>> queued;   // mark, ham
  // A request and its same-name duplicate from another folder, sent next to
  // each other: one key, so whichever thread inserts first wins and the
  // other is dropped. Marks of the two, and the class.
  struct Duplicate {
    std::string mark;
    std::string dupMark;
    bool ham;
  };
  std::vector<Duplicate> duplicates;
};

// Builds the message files of phase A in folder and the requests naming them.
PhaseA MakePhaseA(const ScratchFolder& folder, int count) {
  PhaseA phase;
  Corpus corpus;
  std::vector<std::string> stable;
  for (int m = 0; m < 40; ++m) {
    std::string path = folder / ("stable" + std::to_string(m) + ".eml");
    WriteFile(path, corpus.Message());
    stable.push_back(path);
  }
  for (const auto& file : MalformedMessages()) {
    WriteFile(folder / file.first, file.second);
    stable.push_back(folder / file.first);
  }
  stable.push_back(folder / "missing.eml");
  stable.push_back(folder.path());   // a folder named as the message
  if (mkdir((folder / "dup").c_str(), 0755) != 0) ADD_FAILURE() << "no dup folder";
  WriteFile(folder / "good.cmd", "Sender=alice@good.example\nAuthenticationStatus=1\nRecipients=bob@example.org\n");
  WriteFile(folder / "trap.cmd", "Sender=x@spam.invalid\nAuthenticationStatus=1\nRecipients=bob@example.org,trap@bad.example\n");
  const std::string cmds[] = {folder / "good.cmd", folder / "trap.cmd", ""};

  for (int i = 0; i < count; ++i) {
    Request request;
    int kind = i % 10;
    if (kind == 8 || (kind == 9 && i % 20 == 9)) {
      bool ham = (i / 10) % 2 == 0;
      std::string mark = "qmarka" + std::to_string(i);
      std::string name = "qa" + std::to_string(i) + ".eml";
      WriteFile(folder / name, corpus.Message(mark));
      request.text = Tag("ACTION", ham ? "train-ham" : "TRAIN-SPAM") + Tag("FILENAME", folder / name);
      if (i % 50 == 8) {
        std::string dupMark = "dupmark" + std::to_string(i);
        WriteFile(folder / ("dup/" + name), corpus.Message(dupMark));
        phase.requests.push_back(request);
        request.text = Tag("ACTION", ham ? "TRAIN-HAM" : "TRAIN-SPAM") + Tag("FILENAME", folder / ("dup/" + name));
        phase.duplicates.push_back({mark, dupMark, ham});
      } else {
        phase.queued.push_back({mark, ham});
      }
    } else if (kind == 7) {
      std::string path = folder / ("vanish" + std::to_string(i) + ".eml");
      WriteFile(path, corpus.Message());
      request.vanishes = (int)phase.vanishing.size();
      phase.vanishing.push_back(path);
      request.text = ClassifyRequest(path, cmds[i % 3]);
    } else {
      request.text = ClassifyRequest(stable[(i * 7 + i / 13) % stable.size()], cmds[i % 3]);
    }
    phase.requests.push_back(request);
  }
  return phase;
}

struct PhaseB {
  std::vector<Request> requests;
  std::vector<std::string> vanishing;
  std::vector<std::pair<std::string, bool>> queued;   // mark, ham
  std::vector<std::pair<std::string, int>> automatic; // mark, 1 good sender, 2 trap, 0 neither
};

PhaseB MakePhaseB(const ScratchFolder& folder, int count) {
  PhaseB phase;
  Corpus corpus;
  corpus.random.seed(4711);
  const std::string cmds[] = {folder / "neither.cmd", folder / "good.cmd", folder / "trap.cmd"};
  WriteFile(cmds[0], "Sender=carol@other.example\nAuthenticationStatus=0\nRecipients=bob@example.org\n");
  for (int i = 0; i < count; ++i) {
    Request request;
    int kind = i % 10;
    std::string number = std::to_string(i);
    if (kind == 8) {
      bool ham = (i / 10) % 2 == 1;
      std::string mark = "qmarkb" + number;
      WriteFile(folder / ("qb" + number + ".eml"), corpus.Message(mark));
      request.text = Tag("ACTION", ham ? "TRAIN-HAM" : "train-spam") +
                     Tag("FILENAME", folder / ("qb" + number + ".eml"));
      phase.queued.push_back({mark, ham});
    } else if (kind == 9 && i % 30 == 9) {
      request.text = Tag("ACTION", "TRAIN-HAM") + Tag("FILENAME", folder / ("nowhere" + number + ".eml"));
    } else if (kind == 6 && i % 20 == 6) {
      // A malformed message under a command file that trains nothing.
      request.text = ClassifyRequest(folder / "binary.eml", cmds[0]);
    } else {
      std::string mark = "amark" + number;
      std::string path = folder / ("auto" + number + ".eml");
      WriteFile(path, corpus.Message(mark));
      int cmd = (i * 5 + i / 7) % 3;
      if (kind == 7) {
        request.vanishes = (int)phase.vanishing.size();
        phase.vanishing.push_back(path);
      }
      request.text = ClassifyRequest(path, cmds[cmd]);
      phase.automatic.push_back({mark, cmd});
    }
    phase.requests.push_back(request);
  }
  return phase;
}

void SetStartSettings() {
  SetDword(QX_MAIN_KEY, "Bayesian Training Mode", 1);
  SetDword(QX_MAIN_KEY, "Bayesian Ham Tolerance", 1000000);
  SetDword(QX_MAIN_KEY, "Bayesian Spam Tolerance", 1000000);
  SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 0xFFFFFFFFu);
  SetDword(QX_MAIN_KEY, "Bayesian-Reload", 0);
  SetDword(QX_MAIN_KEY, "Bayesian-Save", 0);
  QxRegReopen();
}

// Sends requests, removing each vanishing file some requests after its own.
void SendAll(WatchedHost* host, const std::vector<Request>& requests,
             const std::vector<std::string>& vanishing, bool removeVanishing) {
  std::vector<int> pending;
  for (size_t i = 0; i < requests.size(); ++i) {
    host->Send(requests[i].text);
    if (requests[i].vanishes >= 0) pending.push_back(requests[i].vanishes);
    if (removeVanishing && pending.size() > 0 && i % 8 == 0) {
      if (pending.size() > 6) {
        unlink(vanishing[pending.front()].c_str());
        pending.erase(pending.begin());
      }
    }
    if (i % 64 == 0) host->Flush();
  }
  host->Flush();
  if (removeVanishing) {
    for (int v : pending) unlink(vanishing[v].c_str());
  }
}

// The request with every mention of folder written "@".
std::string WithoutFolder(std::string text, const std::string& folder) {
  for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at + 1)) {
    text.replace(at, folder.size(), "@");
  }
  return text;
}

long SecondsSince(std::chrono::steady_clock::time_point start) {
  return (long)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start)
      .count();
}

TEST(Stress, SixteenThreadsMixedLoadLosesNothingAndMatchesOneThread) {
  signal(SIGPIPE, SIG_IGN);   // a host killed by the watchdog closes its input
  const int total = RequestCount();
  const int countA = total * 2 / 5;
  const int countB = total - countA;
  auto started = std::chrono::steady_clock::now();

  // The one-thread answers: every distinct classification of phase A run
  // twice by one thread (the second after the first has marked the file),
  // keyed by the request with the folder written "@".
  std::map<std::string, std::string> reference;
  {
    ScratchFolder folder;
    WriteFile(folder / "dict.txt", FirstDictionary());
    PhaseA phase = MakePhaseA(folder, countA);
    std::vector<Request> distinct;
    for (const Request& request : phase.requests) {
      if (request.vanishes >= 0 || RequestTrainingClass(request.text.c_str())) continue;
      std::string key = WithoutFolder(request.text, folder.path());
      if (reference.emplace(key, "").second) distinct.push_back(request);
    }
    SetStartSettings();
    WatchedHost host;
    ASSERT_TRUE(host.Start("--threads 1 --init '" + Tag("FILENAME", folder / "dict.txt") + "'",
                           folder / "out.txt", folder / "host.txt"));
    for (int round = 0; round < 2; ++round) SendAll(&host, distinct, phase.vanishing, false);
    // 2: missing.eml is answered FAIL.
    ASSERT_EQ(2, host.Close()) << Findings(folder / "host.txt");
    std::vector<std::string> answers = Lines(ReadFile(folder / "out.txt"));
    ASSERT_EQ(distinct.size() * 2, answers.size());
    for (size_t i = 0; i < distinct.size(); ++i) {
      EXPECT_EQ(answers[i], answers[i + distinct.size()])
          << "marking changed the answer of " << distinct[i].text << "\n"
          << Findings(folder / "host.txt");
      reference[WithoutFolder(distinct[i].text, folder.path())] = answers[i];
    }
  }
  long referenceSeconds = SecondsSince(started);

  ScratchFolder folder;
  std::string dictionary = folder / "dict.txt";
  WriteFile(dictionary, FirstDictionary());
  PhaseA phaseA = MakePhaseA(folder, countA);
  PhaseB phaseB = MakePhaseB(folder, countB);
  SetStartSettings();
  std::string out = folder / "out.txt";
  WatchedHost host;
  ASSERT_TRUE(host.Start("--threads 16 --init '" + Tag("FILENAME", dictionary) + "'", out,
                         folder / "host.txt"));
  FlagFlipper flipper;

  // Phase A.
  flipper.Start();
  SendAll(&host, phaseA.requests, phaseA.vanishing, true);
  bool phaseADone = host.WaitForLines(phaseA.requests.size());
  flipper.Stop();
  int flipsA = flipper.flips();
  ASSERT_TRUE(phaseADone) << "phase A stalled" << Findings(folder / "host.txt");

  // The drain of the queued requests of phase A, alone.
  SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 0);
  usleep(1100 * 1000);
  host.Send(ClassifyRequest(folder / "stable0.eml"));
  ASSERT_TRUE(host.WaitForLines(phaseA.requests.size() + 1)) << Findings(folder / "host.txt");
  long queuedHamA = 0, queuedSpamA = 0;
  for (const auto& queued : phaseA.queued) ++(queued.second ? queuedHamA : queuedSpamA);
  for (const auto& duplicate : phaseA.duplicates) ++(duplicate.ham ? queuedHamA : queuedSpamA);
  EXPECT_EQ(100 + queuedHamA, GetDword(QX_COUNTERS_KEY, QX_COUNTER_HAM));
  EXPECT_EQ(100 + queuedSpamA, GetDword(QX_COUNTERS_KEY, QX_COUNTER_SPAM));

  // Phase B: automatic training with both lists, a drain after every request.
  EXPECT_EQ(0, RunQxreg({"add", kMainKey, "/v", "Good Mail Addresses", "/t", "REG_SZ", "/d",
                         "*@good.example", "/f"}));
  EXPECT_EQ(0, RunQxreg({"add", kMainKey, "/v", "Known Spammer Addresses", "/t", "REG_SZ", "/d",
                         "trap@bad.example", "/f"}));
  flipper.Start();
  SendAll(&host, phaseB.requests, phaseB.vanishing, true);
  size_t expectedLines = phaseA.requests.size() + 1 + phaseB.requests.size();
  bool phaseBDone = host.WaitForLines(expectedLines);
  flipper.Stop();
  ASSERT_TRUE(phaseBDone) << "phase B stalled" << Findings(folder / "host.txt");
  // A last request after the interval's second has passed drains what is left.
  usleep(1100 * 1000);
  host.Send(ClassifyRequest(folder / "stable1.eml"));
  EXPECT_TRUE(host.WaitForLines(expectedLines + 1));
  int status = host.Close();
  EXPECT_FALSE(host.killedByWatchdog()) << "no result for " << kStallSeconds << " s: deadlock\n"
                                        << Findings(folder / "host.txt");
  ASSERT_EQ(2, status) << Findings(folder / "host.txt");   // 2: missing.eml is answered FAIL
  EXPECT_EQ(0, flipper.failures());

  // Phase A answers equal the one-thread run, but for the vanishing files.
  std::vector<std::string> lines = Lines(ReadFile(out));
  ASSERT_EQ(expectedLines + 1, lines.size());
  size_t compared = 0, mismatches = 0;
  for (size_t i = 0; i < phaseA.requests.size(); ++i) {
    if (phaseA.requests[i].vanishes >= 0) {
      EXPECT_TRUE(IsResultLine(lines[i])) << "request " << i << ": " << lines[i];
      continue;
    }
    if (RequestTrainingClass(phaseA.requests[i].text.c_str())) {
      EXPECT_EQ("-", lines[i]);
      continue;
    }
    ++compared;
    const std::string& expected = reference[WithoutFolder(phaseA.requests[i].text, folder.path())];
    if (lines[i] != expected && ++mismatches <= 5) {
      ADD_FAILURE() << "request " << i << " (" << phaseA.requests[i].text << "): " << lines[i]
                    << " where one thread gave " << expected;
    }
  }
  EXPECT_EQ(0u, mismatches);
  for (size_t i = phaseA.requests.size(); i < lines.size(); ++i) {
    if (lines[i] != "-") {
      EXPECT_TRUE(IsResultLine(lines[i])) << "line " << i << ": " << lines[i];
    }
  }

  // Every queued message learned exactly once, in its class; of a request
  // and its duplicate exactly one; an automatically trained one at most once, as its
  // command file says; and the totals are the sum of them.
  DictionaryFile saved = ParseDictionary(dictionary);
  long ham = 100, spam = 100;
  auto countsOf = [&saved](const std::string& mark) {
    auto found = saved.tokens.find(mark);
    return found == saved.tokens.end() ? std::pair<long, long>(0, 0) : found->second;
  };
  for (const auto* queuedList : {&phaseA.queued, &phaseB.queued}) {
    for (const auto& queued : *queuedList) {
      std::pair<long, long> counts = countsOf(queued.first);
      std::pair<long, long> expected = queued.second ? std::pair<long, long>(0, 1)
                                                     : std::pair<long, long>(1, 0);
      EXPECT_EQ(expected, counts) << queued.first << " (spam, ham)";
      ham += counts.second;
      spam += counts.first;
    }
  }
  for (const auto& duplicate : phaseA.duplicates) {
    std::pair<long, long> first = countsOf(duplicate.mark);
    std::pair<long, long> second = countsOf(duplicate.dupMark);
    std::pair<long, long> expected = duplicate.ham ? std::pair<long, long>(0, 1)
                                                   : std::pair<long, long>(1, 0);
    EXPECT_TRUE((first == expected && second == std::make_pair(0L, 0L)) ||
                (second == expected && first == std::make_pair(0L, 0L)))
        << duplicate.mark << " and its duplicate: exactly one learned once";
    ham += first.second + second.second;
    spam += first.first + second.first;
  }
  long autoHam = 0, autoSpam = 0;
  for (const auto& automatic : phaseB.automatic) {
    std::pair<long, long> counts = countsOf(automatic.first);
    EXPECT_LE(counts.first, automatic.second == 2 ? 1 : 0) << automatic.first;
    EXPECT_LE(counts.second, automatic.second == 1 ? 1 : 0) << automatic.first;
    autoSpam += counts.first;
    autoHam += counts.second;
  }
  ham += autoHam;
  spam += autoSpam;
  EXPECT_EQ(ham, saved.hamTotal);
  EXPECT_EQ(spam, saved.spamTotal);
  EXPECT_EQ(saved.hamTotal, GetDword(QX_COUNTERS_KEY, QX_COUNTER_HAM));
  EXPECT_EQ(saved.spamTotal, GetDword(QX_COUNTERS_KEY, QX_COUNTER_SPAM));
  EXPECT_GT(autoHam, 0);
  EXPECT_GT(autoSpam, 0);
  // The last requests honoured the last flips.
  EXPECT_EQ(0, GetDword(QX_MAIN_KEY, "Bayesian-Reload"));
  EXPECT_EQ(0, GetDword(QX_MAIN_KEY, "Bayesian-Save"));
  EXPECT_GE(flipsA, 2);
  // Reloads really ran, and no lock ever failed.
  std::string log = ReadFile(folder / "host.txt");
  size_t loads = 0;
  for (size_t at = log.find("Loading Dictionary..."); at != std::string::npos;
       at = log.find("Loading Dictionary...", at + 1)) {
    ++loads;
  }
  EXPECT_GT(loads, 2u);
  for (const char* failure : {"Classification refused", "Classification failed",
                              "reload postponed", "Automatic training skipped",
                              "drain skipped", "locked out", "Request failed"}) {
    EXPECT_EQ(std::string::npos, log.find(failure)) << failure;
  }

  printf("%d requests (phase A %d, compared %zu; phase B %d), %d flips, "
         "automatic ham %ld spam %ld, one-thread run %ld s, whole test %ld s\n",
         total, countA, compared, countB, flipper.flips(), autoHam, autoSpam,
         referenceSeconds, SecondsSince(started));
}

}  // namespace

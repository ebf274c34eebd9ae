// tests/robust/robust_learning_support.h: qxhost processes that learn, for
// the suites of several processes on one dictionary. Messages that each hold
// a word of their own, the requests that make a process learn them
// (automatic ham and spam by the address lists, queued ham and spam), the
// settings those need, a qxhost whose answers are counted, and what one
// process learning every request leaves in a text dictionary.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/settings.h"
#include "tests/support/host_support.h"

namespace learningtest {

using namespace hosttest;

inline const char* kWords[] = {"meeting", "agenda", "project", "cheap", "pills", "winner",
                        "budget",  "report", "offer",   "today", "please", "review"};

// A message whose body holds a word no other message has.
inline std::string Message(const std::string& mark, int seed) {
  std::string body;
  for (int i = 0; i < 30; ++i) body += std::string(kWords[(seed * 7 + i * 5) % 12]) + " ";
  return "From: someone@example.com\r\nTo: bob@example.org\r\nSubject: note " + mark +
         "\r\n\r\n" + body + mark + "\r\n";
}

// The requests that make one process learn its share: per message, in turn,
// an automatic ham (a good sender), an automatic spam (a trap recipient), a
// queued ham and a queued spam.
inline std::vector<std::string> Requests(const ScratchFolder& folder, const std::string& prefix,
                                  int count) {
  std::vector<std::string> requests;
  std::string good = folder / "cmd_good.txt";
  std::string trap = folder / "cmd_trap.txt";
  for (int i = 0; i < count; ++i) {
    std::string mark = prefix + "mark" + std::to_string(i);
    std::string path = folder / (mark + ".eml");
    WriteFile(path, Message(mark, i));
    switch (i % 4) {
      case 0: requests.push_back(ClassifyRequest(path, good)); break;
      case 1: requests.push_back(ClassifyRequest(path, trap)); break;
      case 2: requests.push_back(Tag("ACTION", "TRAIN-HAM") + Tag("FILENAME", path)); break;
      default: requests.push_back(Tag("ACTION", "TRAIN-SPAM") + Tag("FILENAME", path)); break;
    }
  }
  return requests;
}

inline void SetSharedSettings(const ScratchFolder& folder) {
  folder.Copy("cmd_good.txt");
  folder.Copy("cmd_trap.txt");
  SetDword(QX_MAIN_KEY, "Bayesian Training Mode", 1);
  SetDword(QX_MAIN_KEY, "Bayesian Markup Status", 0);
  SetString(QX_MAIN_KEY, "Good Mail Addresses", "*@example.com");
  SetString(QX_MAIN_KEY, "Known Spammer Addresses", "trap@example.org");
  SetDword(QX_MAIN_KEY, "Bayesian Ham Tolerance", 1000000);
  SetDword(QX_MAIN_KEY, "Bayesian Spam Tolerance", 1000000);
  // The queue drains at the first request once a second has passed.
  SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 0);
  SetDword(QX_MAIN_KEY, "Bayesian-Save", 0);
  QxRegReopen();
}

// One qxhost on the dictionary; counts the lines it has answered.
struct Host {
  Host(const ScratchFolder& folder, const std::string& dictionary, const std::string& name)
      : out(folder / (name + "-out.txt")),
        log(folder / (name + "-log.txt")),
        process("--init '" + Tag("FILENAME", dictionary) + "'", out, log) {}
  void Send(const std::string& request) {
    process.Send(request);
    sent++;
  }
  bool Answered() { return process.WaitForLines(sent); }
  // A request that learns nothing, sent after a second has passed, so that
  // the queue is drained.
  void Drain(const ScratchFolder& folder) { Send(ClassifyRequest(folder / "absent.eml")); }

  std::string out, log;
  HostProcess process;
  size_t sent = 0;
};

inline void WaitASecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// What one process learning all the requests leaves in a copy of the file.
inline DictionaryFile OneProcessLearning(const ScratchFolder& folder, const std::string& first,
                                  const std::vector<std::string>& requests) {
  std::string dictionary = folder / "alone.txt";
  WriteFile(dictionary, first);
  Host host(folder, dictionary, "alone");
  EXPECT_TRUE(host.process.started());
  for (const std::string& request : requests) host.Send(request);
  EXPECT_TRUE(host.Answered());
  WaitASecond();
  host.Drain(folder);
  EXPECT_TRUE(host.Answered());
  // 2: the drains ask for an absent message, answered FAIL.
  EXPECT_EQ(2, host.process.Close()) << ReadFile(host.log);
  return ParseDictionary(dictionary);
}

}  // namespace learningtest

// milter/training.cpp: the training folder and the files queued from it.
// A file is "pending" from the moment it is queued until the read watch
// reports that somebody has read it and closed it again: in a folder of
// mode 0700 that only the library's queue drain does. The pending set is
// filled before the request is queued, since the same call may drain.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "milter/filter_library.h"
#include "milter/training.h"
#include "platform/daemon.h"

namespace {

std::string gPath;
std::mutex gOpenLock;             // opening the folder
std::atomic<bool> gOpen{false};   // gFolder and gWatch are set for good
QxPrivateFolder gFolder;
QxReadWatch gWatch;
std::mutex gLock;                 // the pending set and the watch
std::set<std::string> gPending;
std::atomic<bool> gAny{false};    // gPending not empty: lets Collect skip the lock
std::atomic<uint32_t> gCounter{0};

const char* ClassPrefix(int trainingClass) { return trainingClass == TRAINING_HAM ? "ham" : "spam"; }

// "ham-..." and "spam-..." files ending in ".eml"; the class they name.
int ClassOfName(const std::string& name) {
  if (name.size() < 5 || name.compare(name.size() - 4, 4, ".eml") != 0) return TRAINING_NONE;
  if (name.compare(0, 4, "ham-") == 0) return TRAINING_HAM;
  if (name.compare(0, 5, "spam-") == 0) return TRAINING_SPAM;
  return TRAINING_NONE;
}

// Queues one file of the folder. The queue keys requests by file name and
// looks for "_HAM" in the key, so the names never hold an underscore.
bool QueueFile(const std::string& name, int trainingClass) {
  std::string request = trainingClass == TRAINING_HAM ? "<ACTION>TRAIN-HAM</ACTION>"
                                                       : "<ACTION>TRAIN-SPAM</ACTION>";
  request += "<FILENAME>" + gFolder.path + "/" + name + "</FILENAME>";
  {
    std::lock_guard<std::mutex> hold(gLock);
    gPending.insert(name);
    gAny.store(true);
  }
  char result[QX_MILTER_RESULT_SIZE];
  int32_t length = 0;
  if (!FilterExecute(request.c_str(), result, &length)) {
    std::lock_guard<std::mutex> hold(gLock);
    gPending.erase(name);
    gAny.store(!gPending.empty());
    errno = ESHUTDOWN;
    return false;
  }
  return true;
}

}  // namespace

void TrainingConfigure(const char* path) { gPath = path; }

bool TrainingOpen() {
  if (gOpen.load()) return true;
  std::lock_guard<std::mutex> hold(gOpenLock);
  if (gOpen.load()) return true;
  char reason[512];
  if (gPath.size() > 900) {
    QxLog(QX_LOG_ERROR, "the training folder path %.60s... is too long", gPath.c_str());
    return false;
  }
  if (!QxPrivateFolderOpen(gPath.c_str(), &gFolder, reason, sizeof reason)) {
    QxLog(QX_LOG_ERROR, "%s", reason);
    return false;
  }
  if (!QxReadWatchOpen(gFolder, &gWatch)) {
    QxLog(QX_LOG_ERROR, "cannot watch the training folder %s (%s)", gPath.c_str(), strerror(errno));
    QxPrivateFolderClose(&gFolder);
    return false;
  }
  gOpen.store(true);
  return true;
}

int TrainingRequeue() {
  if (!gOpen.load()) return 0;
  int queued = 0;
  for (const std::string& name : QxPrivateFolderList(gFolder)) {
    int trainingClass = ClassOfName(name);
    if (trainingClass == TRAINING_NONE) {
      // An unfinished copy of a stopped daemon; its message was refused.
      if (name.compare(0, 6, ".copy-") == 0) QxPrivateFileRemove(gFolder, name.c_str());
      continue;
    }
    if (QueueFile(name, trainingClass)) ++queued;
  }
  return queued;
}

bool TrainingKeep(const QxPrivateFolder& spool, const char* spoolName, int trainingClass) {
  if (!TrainingOpen()) {
    errno = ENOENT;
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[96];
    snprintf(name, sizeof name, "%s-%llx-%lx-%x.eml", ClassPrefix(trainingClass),
             (unsigned long long)time(nullptr), (unsigned long)QxProcessId(),
             (unsigned)gCounter.fetch_add(1));
    if (!QxPrivateFileLink(spool, spoolName, gFolder, name)) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (!QxPrivateFolderSync(gFolder)) {
      int error = errno;
      QxPrivateFileRemove(gFolder, name);
      errno = error;
      return false;
    }
    if (!QueueFile(name, trainingClass)) {
      int error = errno;
      QxPrivateFileRemove(gFolder, name);
      errno = error;
      return false;
    }
    return true;
  }
  errno = EEXIST;
  return false;
}

void TrainingCollect() {
  if (!gAny.load()) return;
  std::lock_guard<std::mutex> hold(gLock);
  std::vector<std::string> read;
  QxReadWatchPoll(&gWatch, &read);
  for (const std::string& name : read) {
    if (gPending.erase(name) == 0) continue;
    QxPrivateFileRemove(gFolder, name.c_str());
  }
  gAny.store(!gPending.empty());
}

void TrainingClose() {
  std::lock_guard<std::mutex> hold(gOpenLock);
  gOpen.store(false);
  QxReadWatchClose(&gWatch);
  QxPrivateFolderClose(&gFolder);
}

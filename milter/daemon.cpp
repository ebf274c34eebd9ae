// milter/daemon.cpp: starting, running and stopping qxmilter.
// The order matters: the socket is made first, as root, with umask 007 so
// that the mail server's group can use it; then root is given up, and only
// then are the folders opened and the library loaded, so every file the
// daemon or the library makes belongs to the account it runs as.
// libmilter's own signal thread ends smfi_main on SIGTERM, SIGINT or SIGHUP
// and with it every session at once; the stop hook runs first, so that the
// messages in hand are finished before.
#include <cstdio>
#include <cstring>
#include <string>

#include <libmilter/mfapi.h>

#include "milter/daemon.h"
#include "milter/filter_library.h"
#include "milter/session.h"
#include "milter/settings.h"
#include "milter/spool.h"
#include "milter/training.h"
#include "platform/daemon.h"
#include "platform/files.h"
#include "platform/system.h"

namespace {

const char kLibraryName[] = "libqxbayes.so";
int gStopSeconds = 20;

// On the signal thread, before libmilter ends the sessions: refuse new
// messages and let the ones in hand finish.
void OnStopSignal(int) {
  SessionsStop();
  int inHand = SessionsInHand();
  if (inHand > 0) QxLog(QX_LOG_INFO, "stopping: finishing %d messages in hand", inHand);
  if (!SessionsWaitIdle(gStopSeconds)) {
    QxLog(QX_LOG_WARNING, "stopping with %d messages unfinished; the mail server will offer them again",
          SessionsInHand());
  }
}

std::string DefaultLibraryPath() {
  char self[4096];
  QxExecutablePath(self, sizeof self);
  std::string path = self;
  size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return kLibraryName;
  std::string beside = path.substr(0, cut + 1) + kLibraryName;
#if defined(QX_INSTALLED_LIBRARY)
  // An installed program finds the library in the library folder of the
  // install; one in a build folder finds the one built beside it.
  if (!QxFileExists(beside.c_str())) return QX_INSTALLED_LIBRARY;
#endif
  return beside;
}

// The file of a unix-domain socket, or "" for an inet socket.
std::string SocketFile(const std::string& socket) {
  for (const char* prefix : {"unix:", "local:"}) {
    size_t length = strlen(prefix);
    if (socket.compare(0, length, prefix) == 0) return socket.substr(length);
  }
  if (!socket.empty() && socket[0] == '/') return socket;
  return std::string();
}

void RemoveSocket(const std::string& socket) {
  std::string file = SocketFile(socket);
  if (!file.empty()) QxRemoveFile(file.c_str());
}

bool OpenSocket(const MilterOptions& options) {
  if (smfi_setconn((char*)options.socket.c_str()) != MI_SUCCESS) {
    QxLog(QX_LOG_ERROR, "cannot use the socket %s", options.socket.c_str());
    return false;
  }
  if (!SessionsRegister()) {
    QxLog(QX_LOG_ERROR, "cannot register with libmilter");
    return false;
  }
  if (smfi_opensocket(true) != MI_SUCCESS) {
    QxLog(QX_LOG_ERROR, "cannot open the socket %s", options.socket.c_str());
    return false;
  }
  return true;
}

// The training folder, at once when a learning address is set or a stopped
// daemon left files to learn; otherwise when the first message needs it.
void StartTraining() {
  char folder[1024];
  ReadTrainingFolderSetting(folder, sizeof folder);
  TrainingConfigure(folder);
  MilterSettings settings;
  ReadMilterSettings(&settings);
  bool wanted = settings.spamAddress[0] != '\0' || settings.hamAddress[0] != '\0' ||
                QxIsDirectory(folder);
  if (!wanted || !TrainingOpen()) return;
  int queued = TrainingRequeue();
  if (queued > 0) QxLog(QX_LOG_INFO, "queued again for training: %d messages left in %s", queued, folder);
}

}  // namespace

int RunMilter(const MilterOptions& options) {
  QxLogOpen("qxmilter", options.logToStderr);
  QxSetUmask(007);
  char reason[512];

  if (!OpenSocket(options)) return 1;
  if (!options.user.empty()) {
    if (!QxDropPrivileges(options.user.c_str(), reason, sizeof reason)) {
      QxLog(QX_LOG_ERROR, "%s", reason);
      RemoveSocket(options.socket);
      return 1;
    }
  } else if (QxRunsAsRoot()) {
    QxLog(QX_LOG_WARNING, "running as root: give --user to run as an account of its own");
  }
  // The registry is first opened here, as the account the daemon runs as.
  // The library reads the training mode at QX_Initialize; read the same way
  // here, it says whether the library wants command files.
  SessionsUseCommandFiles(ReadFilterTrainingMode() == 1);
  if (!SpoolOpen(options.spool.c_str(), reason, sizeof reason)) {
    QxLog(QX_LOG_ERROR, "%s", reason);
    RemoveSocket(options.socket);
    return 1;
  }

  int markup = TurnMarkupOff();
  if (markup == 2) {
    QxLog(QX_LOG_INFO, "Bayesian Markup Status set to 0: the header goes to the mail server, not into the spool copy");
  } else if (markup == 0) {
    QxLog(QX_LOG_WARNING, "could not set Bayesian Markup Status to 0: the filter will also rewrite each spool copy");
  }
  if (!QxLogCaptureStdout()) QxLog(QX_LOG_WARNING, "the filter's printed lines cannot be sent to the log");
  std::string library = options.library.empty() ? DefaultLibraryPath() : options.library;
  if (!FilterLoad(library.c_str(), reason, sizeof reason)) {
    QxLog(QX_LOG_ERROR, "%s", reason);
    RemoveSocket(options.socket);
    SpoolClose();
    return 1;
  }
  FilterInitialize(options.init.c_str());
  StartTraining();
  QxLog(QX_LOG_INFO, "ready on %s", options.socket.c_str());

  gStopSeconds = options.stopSeconds;
  QxSetStopSignalHook(OnStopSignal);
  int status = smfi_main() == MI_SUCCESS ? 0 : 1;

  // Also when smfi_main ended for another reason than a signal.
  SessionsStop();
  FilterCleanUp();
  TrainingCollect();
  TrainingClose();
  SpoolSweep();
  SpoolClose();
  RemoveSocket(options.socket);
  QxLog(QX_LOG_INFO, "stopped");
  fflush(stdout);
  return status;
}

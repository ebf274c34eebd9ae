// tests/support/foreign_shm_support.h: a child process that finds shared-memory
// objects made by root and runs as the unprivileged account 65534.
// The child mounts a fresh tmpfs on /dev/shm inside a mount namespace of its
// own, after making every mount private, so nothing it makes there is ever
// seen by the machine or by the other suites running at the same time.
#pragma once

#if !defined(_WIN32)

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace foreignshm {

const uid_t kOtherUid = 65534;
const gid_t kOtherGid = 65534;
// Child exit statuses of the set-up, kept apart from the body's own.
const int kNotPermitted = 77;
const int kSetupFailed = 76;

// An object made before the child drops root: owned by root and group.
struct ShmObject {
  std::string name;  // "/" + mutex name
  mode_t mode;
  gid_t group;
};

inline bool MakeObject(const ShmObject& object) {
  int fd = shm_open(object.name.c_str(), O_RDWR | O_CREAT | O_EXCL, object.mode);
  if (fd < 0) return false;
  bool ok = fchown(fd, 0, object.group) == 0 && fchmod(fd, object.mode) == 0;
  close(fd);
  return ok;
}

// Why RunAsOtherUser cannot run here, or empty when it can try.
inline std::string Unsupported() {
  if (geteuid() != 0) return "needs root to make objects of another account and to drop to it";
  return "";
}

// Runs body in a forked child with a private /dev/shm holding objects, as
// uid and gid 65534. Returns the child's exit status: body's result,
// kNotPermitted when no mount namespace may be made here, kSetupFailed when
// an object or the change of account failed, as qxtest::WaitChild says
// otherwise.
inline int RunAsOtherUser(const std::vector<ShmObject>& objects, const std::function<int()>& body) {
  return qxtest::RunInChild([&] {
    // Private first: a tmpfs mounted on a shared mount would reach the machine.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("qxtest", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=16m") != 0) {
      perror("private /dev/shm");
      return kNotPermitted;
    }
    for (const ShmObject& object : objects) {
      if (!MakeObject(object)) return kSetupFailed;
    }
    if (setgroups(0, nullptr) != 0 || setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) return kSetupFailed;
    return body();
  });
}

// Hands a folder and everything in it to the other account.
inline bool GiveToOtherUser(const std::string& folder) {
  std::string command = "chown -R " + std::to_string(kOtherUid) + ":" + std::to_string(kOtherGid) +
                        " '" + folder + "'";
  return system(command.c_str()) == 0;
}

}  // namespace foreignshm

#endif  // !_WIN32

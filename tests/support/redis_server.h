// tests/support/redis_server.h: a private redis-server for a test (Linux).
// Started from Debian's package on 127.0.0.1 at a free port, with no saving
// to disk, in the test's own folder; it answers PING before Start returns
// (at most five seconds), and is stopped by its PID (SIGKILL for a crash).
// Paused (SIGSTOP), it is a server that takes connections and never
// answers, as one that hangs or sits behind a dropped link.
// redis-cli runs single commands against it. Extra arguments make a
// replica (--replicaof); Sentinel runs from a configuration file written in
// the folder (MakeSentinel).
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace qxtest {

inline bool RedisInstalled() {
  return access("/usr/bin/redis-server", X_OK) == 0 && access("/usr/bin/redis-cli", X_OK) == 0;
}

// A port nobody listens on now.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(fd, (sockaddr*)&address, sizeof address) == 0 &&
      getsockname(fd, (sockaddr*)&address, &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

class RedisServer {
 public:
  RedisServer(const std::string& folder, int port, const std::vector<std::string>& extra = {})
      : folder_(folder), port_(port) {
    arguments_ = {"--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                  "--appendonly", "no", "--daemonize", "no", "--dir", folder,
                  // A replica's first sync starts at once.
                  "--repl-diskless-sync-delay", "0"};
    arguments_.insert(arguments_.end(), extra.begin(), extra.end());
  }
  // A Sentinel watching the master MASTER at masterPort, which it deems down
  // after a second without an answer.
  static RedisServer* MakeSentinel(const std::string& folder, int port, const std::string& master,
                                   int masterPort) {
    std::string config = folder + "/sentinel-" + std::to_string(port) + ".conf";
    FILE* file = fopen(config.c_str(), "w");
    if (file == nullptr) return nullptr;
    fprintf(file,
            "port %d\nbind 127.0.0.1\ndaemonize no\ndir %s\n"
            "sentinel monitor %s 127.0.0.1 %d 1\n"
            "sentinel down-after-milliseconds %s 1000\n"
            "sentinel failover-timeout %s 3000\n",
            port, folder.c_str(), master.c_str(), masterPort, master.c_str(), master.c_str());
    fclose(file);
    RedisServer* sentinel = new RedisServer(folder, port);
    sentinel->arguments_ = {config, "--sentinel"};
    return sentinel;
  }
  ~RedisServer() { Stop(); }
  int port() const { return port_; }

  bool Start() {
    std::string log = folder_ + "/redis-" + std::to_string(port_) + ".log";
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = freopen(log.c_str(), "a", stdout);
      (void)out;
      dup2(1, 2);
      // Nothing of the test's may stay open in the server: a pipe to a
      // child's input would never reach its end.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      std::vector<char*> argv;
      argv.push_back((char*)"redis-server");
      for (std::string& argument : arguments_) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv("/usr/bin/redis-server", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (Cli("PING") == "PONG") return true;
      usleep(10000);
    }
    return false;
  }
  // Ends it at once, as a crash would.
  void Kill() { End(SIGKILL); }
  void Stop() { End(SIGTERM); }
  void Pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }

  // One command's output, without its last line end.
  std::string Cli(const std::string& command) const {
    std::string line = "/usr/bin/redis-cli -p " + std::to_string(port_) + " " + command + " 2>/dev/null";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  void End(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    kill(pid_, SIGCONT);   // a paused server takes its signal
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string folder_;
  int port_;
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
};

}  // namespace qxtest

// tests/milter/session_reads_test.cpp: the buffered reads of accepted
// connections (platform/session_reads.h). A connection is made to a listening
// socket of the test's own, accepted, and read in pieces as libmilter reads
// it; a poll must see the bytes that wait in the buffer after the socket
// itself is empty, and a descriptor number that a closed connection leaves
// must read what it names now. Built where libmilter is (Linux).
#if defined(QX_MILTER_LOGIC)
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/session_reads.h"
#include "tests/support/temp_folder.h"

namespace {

// A listening socket, one client connected to it and the accepted end.
struct Pair {
  int listener = -1;
  int client = -1;
  int accepted = -1;

  Pair() {
    QxBufferAcceptedReads();
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // An abstract name, unique to the process: nothing to remove afterwards.
    snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "qx-session-reads-%d", (int)getpid());
    socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + strlen(address.sun_path + 1));
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(listener, (sockaddr*)&address, length) != 0 || listen(listener, 1) != 0) return;
    client = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(client, (sockaddr*)&address, length) != 0) return;
    accepted = accept(listener, nullptr, nullptr);
  }
  ~Pair() {
    for (int fd : {accepted, client, listener}) {
      if (fd >= 0) close(fd);
    }
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(write(client, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
};

std::string ReadExactly(int fd, size_t size) {
  std::string text(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, &text[done], size - done);
    if (got <= 0) break;
    done += (size_t)got;
  }
  text.resize(done);
  return text;
}

int PollNow(int fd) {
  pollfd entry = {fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(SessionReads, SmallReadsComeFromTheBufferAndAPollSeesWhatWaitsThere) {
  Pair pair;
  ASSERT_GE(pair.accepted, 0);
  pair.Send(std::string("\0\0\0\x05Lhello", 10));
  ASSERT_EQ(ReadExactly(pair.accepted, 4), std::string("\0\0\0\x05", 4));
  // One read took in all ten bytes: the socket is empty, the buffer holds
  // "Lhello", and a poll sees them there.
  char peek;
  EXPECT_EQ(recv(pair.accepted, &peek, 1, MSG_PEEK | MSG_DONTWAIT), -1);
  EXPECT_EQ(PollNow(pair.accepted), 1);
  int empty[2];
  ASSERT_EQ(pipe(empty), 0);
  pollfd both[2] = {{empty[0], POLLIN, 0}, {pair.accepted, POLLIN, 0}};
  EXPECT_EQ(poll(both, 2, 5000), 1);   // at once, not after the five seconds
  EXPECT_EQ(both[0].revents, 0);
  EXPECT_NE(both[1].revents & POLLIN, 0);
  close(empty[0]);
  close(empty[1]);
  EXPECT_EQ(ReadExactly(pair.accepted, 6), "Lhello");
  EXPECT_EQ(PollNow(pair.accepted), 0);

  // A read of a block larger than the buffer, and the end of the connection.
  std::string large(50000, 'x');
  for (size_t i = 0; i < large.size(); ++i) large[i] = (char)('a' + i % 23);
  pair.Send("ab" + large);
  EXPECT_EQ(ReadExactly(pair.accepted, 2), "ab");
  EXPECT_EQ(ReadExactly(pair.accepted, large.size()), large);
  close(pair.client);
  pair.client = -1;
  char byte;
  EXPECT_EQ(read(pair.accepted, &byte, 1), 0);
}

TEST(SessionReads, ANumberAClosedConnectionLeftReadsWhatItNamesNow) {
  qxtest::TempFolder folder("qxsessionreads");
  std::string path = folder / "file.txt";
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fputs("file text", file);
  fclose(file);

  Pair pair;
  ASSERT_GE(pair.accepted, 0);
  pair.Send("connection bytes");
  ASSERT_EQ(ReadExactly(pair.accepted, 4), "conn");   // the rest waits in the buffer
  int number = pair.accepted;
  close(pair.accepted);
  pair.accepted = -1;
  int opened = open(path.c_str(), O_RDONLY);
  ASSERT_GE(opened, 0);
  if (opened != number) {
    ASSERT_EQ(dup2(opened, number), number);
    close(opened);
  }
  EXPECT_EQ(PollNow(number), 1);   // a regular file is always ready
  EXPECT_EQ(ReadExactly(number, 9), "file text");
  close(number);
}

}  // namespace
#endif

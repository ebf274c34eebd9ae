// platform/win32/redis_client.cpp: the Windows build has no Redis client.
// The shared dictionary through Redis is a form of the Linux build; here
// every connect fails with a reason that says so.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/redis_client.h"

struct QxRedisRec {
  int unused;
};

bool QxRedisAvailable() { return false; }

QxRedis QxRedisConnect(const char*, int, int, char* reason, size_t reasonSize) {
  if (reason != nullptr && reasonSize > 0) {
    snprintf(reason, reasonSize, "the Windows build has no Redis client");
  }
  return nullptr;
}

bool QxRedisRun(QxRedis, const std::vector<QxRedisCommand>&, std::vector<QxRedisReply>* replies,
                char* reason, size_t reasonSize) {
  replies->clear();
  if (reason != nullptr && reasonSize > 0) snprintf(reason, reasonSize, "not connected");
  return false;
}

void QxRedisClose(QxRedis) {}

// platform/redis_client.h: a small client of a Redis server.
// One connection per handle, used by one thread at a time; commands are
// argument vectors (binary-safe), sent pipelined, and their replies come
// back as trees of plain values. Every connect and every reply waits at
// most the timeout given at connect. Where the platform has no client (the
// Windows build) QxRedisAvailable is false and every connect fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum QxRedisReplyType {
  QX_REDIS_NIL = 0,
  QX_REDIS_STRING,
  QX_REDIS_INTEGER,
  QX_REDIS_ARRAY,
  QX_REDIS_STATUS,
  QX_REDIS_ERROR,
};

struct QxRedisReply {
  QxRedisReplyType type = QX_REDIS_NIL;
  long long integer = 0;
  std::string text;                     // string, status and error replies
  std::vector<QxRedisReply> elements;   // array replies
};

typedef struct QxRedisRec* QxRedis;
typedef std::vector<std::string> QxRedisCommand;

bool QxRedisAvailable();
// Null when no connection could be made; reason then says why.
QxRedis QxRedisConnect(const char* host, int port, int timeoutMs, char* reason, size_t reasonSize);
// Sends the commands in one go and reads one reply for each, in order.
// False when the connection failed on the way (reason says why; the
// handle is then of no further use but to close).
bool QxRedisRun(QxRedis redis, const std::vector<QxRedisCommand>& commands,
                std::vector<QxRedisReply>* replies, char* reason, size_t reasonSize);
void QxRedisClose(QxRedis redis);

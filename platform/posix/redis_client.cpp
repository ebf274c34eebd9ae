// platform/posix/redis_client.cpp: the Redis client through hiredis.
// Built with hiredis when the build found it (QX_HAVE_HIREDIS); without it
// every connect fails with a reason that names the missing library. A reply
// tree is copied out of hiredis's objects at once, so nothing of hiredis
// outlives a call.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(QX_HAVE_HIREDIS)
#include <sys/time.h>

#include <hiredis/hiredis.h>
#endif

#include "platform/redis_client.h"

namespace {

// Leaves the caller's buffer alone when it is null or has no room; otherwise text that is too long
// is cut and still terminated. Going through "%s" keeps a percent sign in a server's message from
// being read as a format.
void SetReason(char* reason, size_t size, const char* text) {
  if (reason == nullptr || size == 0) return;
  snprintf(reason, size, "%s", text != nullptr ? text : "");
}

}  // namespace

#if defined(QX_HAVE_HIREDIS)

struct QxRedisRec {
  redisContext* context;
};

namespace {

// Fills only the type and the field that belongs to it, so the target should be a freshly made
// reply. Text is copied by length, which keeps zero bytes inside a value.
void CopyReply(const redisReply* from, QxRedisReply* to, int depth) {
  switch (from->type) {
    case REDIS_REPLY_STRING:
      to->type = QX_REDIS_STRING;
      to->text.assign(from->str, from->len);
      break;
    case REDIS_REPLY_STATUS:
      to->type = QX_REDIS_STATUS;
      to->text.assign(from->str, from->len);
      break;
    case REDIS_REPLY_ERROR:
      to->type = QX_REDIS_ERROR;
      to->text.assign(from->str, from->len);
      break;
    case REDIS_REPLY_INTEGER:
      to->type = QX_REDIS_INTEGER;
      to->integer = from->integer;
      break;
    case REDIS_REPLY_ARRAY:
      to->type = QX_REDIS_ARRAY;
      // A server sends no deeper trees than a stream read; a deeper one is cut.
      if (depth > 8) break;
      // The top reply has depth 0, so arrays at depths 0 to 8 are filled and one at depth 9 stays
      // an array with no elements. Sizing the vector first keeps each element's address valid
      // during the recursion.
      to->elements.resize(from->elements);
      for (size_t i = 0; i < from->elements; i++) {
        CopyReply(from->element[i], &to->elements[i], depth + 1);
      }
      break;
    // Besides a real nil, a reply of a type not handled above also ends up as nil.
    default:
      to->type = QX_REDIS_NIL;
      break;
  }
}

}  // namespace

bool QxRedisAvailable() { return true; }

QxRedis QxRedisConnect(const char* host, int port, int timeoutMs, char* reason, size_t reasonSize) {
  struct timeval timeout;
  timeout.tv_sec = timeoutMs / 1000;
  // Only the remainder goes here: 1500 ms becomes 1 s and 500000 us.
  timeout.tv_usec = (timeoutMs % 1000) * 1000;
  redisContext* context = redisConnectWithTimeout(host, port, timeout);
  if (context == nullptr) {
    SetReason(reason, reasonSize, "out of memory");
    return nullptr;
  }
  // A failed connect still returns a context, which has to be freed. Its message lives inside it,
  // so the reason is copied out first.
  if (context->err != 0 || redisSetTimeout(context, timeout) != REDIS_OK) {
    SetReason(reason, reasonSize, context->errstr[0] != '\0' ? context->errstr : "connect failed");
    redisFree(context);
    return nullptr;
  }
  QxRedis redis = new QxRedisRec;
  redis->context = context;
  return redis;
}

// Runs the commands as one pipeline: all are queued, then the replies are read in the same order,
// so reply i answers command i. An error reply from the server still counts as success here and
// shows only in that reply's type. After a false return the replies may be empty or only partly
// filled.
bool QxRedisRun(QxRedis redis, const std::vector<QxRedisCommand>& commands,
                std::vector<QxRedisReply>* replies, char* reason, size_t reasonSize) {
  replies->clear();
  if (redis == nullptr || redis->context == nullptr) {
    SetReason(reason, reasonSize, "not connected");
    return false;
  }
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const QxRedisCommand& command : commands) {
    // These arrays only borrow the words' memory; hiredis formats each command into its own
    // buffer, so they can be reused for the next.
    argv.clear();
    lengths.clear();
    for (const std::string& word : command) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    if (redisAppendCommandArgv(redis->context, (int)argv.size(), argv.data(), lengths.data()) !=
        REDIS_OK) {
      SetReason(reason, reasonSize, redis->context->errstr);
      return false;
    }
  }
  replies->resize(commands.size());
  for (size_t i = 0; i < commands.size(); i++) {
    void* raw = nullptr;
    if (redisGetReply(redis->context, &raw) != REDIS_OK || raw == nullptr) {
      SetReason(reason, reasonSize,
                redis->context->errstr[0] != '\0' ? redis->context->errstr : "connection lost");
      if (raw != nullptr) freeReplyObject(raw);
      return false;
    }
    CopyReply((const redisReply*)raw, &(*replies)[i], 0);
    freeReplyObject(raw);
  }
  return true;
}

void QxRedisClose(QxRedis redis) {
  if (redis == nullptr) return;
  if (redis->context != nullptr) redisFree(redis->context);
  delete redis;
}

#else

struct QxRedisRec {
  int unused;
};

bool QxRedisAvailable() { return false; }

QxRedis QxRedisConnect(const char*, int, int, char* reason, size_t reasonSize) {
  SetReason(reason, reasonSize, "this build has no Redis client (hiredis, Debian: libhiredis-dev)");
  return nullptr;
}

bool QxRedisRun(QxRedis, const std::vector<QxRedisCommand>&, std::vector<QxRedisReply>* replies,
                char* reason, size_t reasonSize) {
  replies->clear();
  SetReason(reason, reasonSize, "not connected");
  return false;
}

void QxRedisClose(QxRedis) {}

#endif

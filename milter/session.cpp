// milter/session.cpp: spooling, classifying and marking one message.
// The message is spooled as it arrives (headers as "name:value" lines, the
// blank line, the body) and classified at its end; the sender's own
// X-QX-Bayesian headers are removed from the last down, and ours is added
// with the percentage the filter's markup would have written. The stages
// that the mail server lets go unanswered (sender, recipients, headers,
// body) never fail: a problem is remembered and dealt with at the end of the
// message, whose answer is the only one the server waits for.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <libmilter/mfapi.h>

#include "milter/command_file.h"
#include "milter/filter_library.h"
#include "milter/session.h"
#include "milter/settings.h"
#include "milter/spool.h"
#include "milter/training.h"
#include "milter/verdict.h"
#include "platform/daemon.h"

namespace {

const char kHeaderName[] = "X-QX-Bayesian";
const size_t kMaxRecipients = 1000;   // listed in the command file
const size_t kMaxAddress = 1000;
const size_t kMaxQueueId = 63;

struct Message {
  bool open = false;
  bool refused = false;                          // came while stopping: a temporary failure at its end
  SpoolFile spool;
  SpoolFile command;
  char queueId[kMaxQueueId + 1] = "";
  std::string sender;
  bool authenticated = false;
  std::vector<std::string> recipients;           // bare, for the command file
  std::vector<std::string> learningRecipients;   // as the server gave them
  int otherRecipients = 0;
  int learningClass = TRAINING_NONE;
  int forged = 0;                                // X-QX-Bayesian headers that came in
  MilterSettings settings;
};

struct Connection {
  unsigned long steps = 0;   // the protocol steps agreed with the server
  Message message;
};

std::atomic<bool> gStopping{false};
std::atomic<int> gInHand{0};
std::atomic<int> gRefusing{0};   // refused while stopping, their answer not yet given
std::atomic<int64_t> gLastRefusal{0};   // steady-clock milliseconds of the stop or the last refusal

int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
bool gCommandFiles = false;

bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// The address without the angle brackets the server writes around it.
std::string BareAddress(const char* address) {
  if (address == nullptr) return std::string();
  size_t length = strnlen(address, kMaxAddress + 2);
  const char* start = address;
  if (length > 0 && start[0] == '<') {
    ++start;
    --length;
  }
  if (length > 0 && start[length - 1] == '>') --length;
  return std::string(start, length);
}

bool IsLearningAddress(const std::string& address, const char* configured) {
  if (configured[0] == '\0' || address.empty()) return false;
  return EqualNoCase(address.c_str(), BareAddress(configured).c_str());
}

const char* ClassName(int trainingClass) { return trainingClass == TRAINING_HAM ? "ham" : "spam"; }

Connection* ConnectionOf(SMFICTX* ctx) {
  Connection* connection = static_cast<Connection*>(smfi_getpriv(ctx));
  if (connection == nullptr) {
    connection = new (std::nothrow) Connection;
    if (connection != nullptr) smfi_setpriv(ctx, connection);
  }
  return connection;
}

sfsistat Unanswered(const Connection* connection, unsigned long step) {
  return (connection != nullptr && (connection->steps & step) != 0) ? SMFIS_NOREPLY
                                                                    : SMFIS_CONTINUE;
}

void EndMessage(Connection* connection) {
  Message& message = connection->message;
  if (message.refused) gRefusing.fetch_sub(1);
  message.refused = false;
  if (!message.open) return;
  SpoolDiscard(&message.spool);
  SpoolDiscard(&message.command);
  message.open = false;
  message.queueId[0] = '\0';
  message.sender.clear();
  message.authenticated = false;
  message.recipients.clear();
  message.learningRecipients.clear();
  message.otherRecipients = 0;
  message.learningClass = TRAINING_NONE;
  message.forged = 0;
  gInHand.fetch_sub(1);
}

void NoteQueueId(SMFICTX* ctx, Message* message) {
  const char* id = smfi_getsymval(ctx, (char*)"i");
  if (id != nullptr && id[0] != '\0') snprintf(message->queueId, sizeof message->queueId, "%s", id);
  QxLogSetThreadTag(message->queueId);
}

void RemoveForgedHeaders(SMFICTX* ctx, int count) {
  for (int index = count; index >= 1; --index) {
    if (smfi_chgheader(ctx, (char*)kHeaderName, index, nullptr) != MI_SUCCESS) {
      QxLog(QX_LOG_WARNING, "could not remove the %s header the message came with", kHeaderName);
    }
  }
}

// Keeps a message sent to a learning address for training. SMFIS_CONTINUE
// when other recipients still get it; otherwise its final answer.
sfsistat KeepForTraining(SMFICTX* ctx, Message& message, bool spooled) {
  const char* name = ClassName(message.learningClass);
  if (!spooled) {
    QxLog(QX_LOG_ERROR, "could not spool a message to the %s learning address (%s); refused for now",
          name, strerror(message.spool.error));
    return SMFIS_TEMPFAIL;
  }
  if (!TrainingKeep(SpoolFolder(), message.spool.name, message.learningClass)) {
    QxLog(QX_LOG_ERROR, "could not keep a message to the %s learning address (%s); refused for now",
          name, errno == ENOENT ? "no training folder" : strerror(errno));
    return SMFIS_TEMPFAIL;
  }
  QxLog(QX_LOG_INFO, "queued for training as %s, from <%s>", name, message.sender.c_str());
  if (message.otherRecipients == 0) return SMFIS_DISCARD;
  for (const std::string& recipient : message.learningRecipients) {
    smfi_delrcpt(ctx, (char*)recipient.c_str());
  }
  return SMFIS_CONTINUE;
}

sfsistat FinishMessage(SMFICTX* ctx, Connection* connection) {
  Message& message = connection->message;
  bool learning = message.learningClass != TRAINING_NONE;
  bool spooled = SpoolFinish(&message.spool, learning);
  if (learning) {
    sfsistat answer = KeepForTraining(ctx, message, spooled);
    if (answer != SMFIS_CONTINUE) return answer;
  }
  if (!spooled) {
    QxLog(QX_LOG_ERROR, "could not spool the message (%s); accepted unmarked",
          strerror(message.spool.error));
    RemoveForgedHeaders(ctx, message.forged);
    return SMFIS_CONTINUE;
  }

  std::string request = "<FILENAME>" + SpoolPath(message.spool) + "</FILENAME>";
  if (gCommandFiles) {
    if (WriteCommandFile(&message.command, message.sender, message.recipients,
                         message.authenticated)) {
      request += "<CMDFILE>" + SpoolPath(message.command) + "</CMDFILE>";
    } else {
      QxLog(QX_LOG_WARNING, "could not write the command file (%s); no automatic training for this message",
            strerror(message.command.error));
    }
  }
  char result[QX_MILTER_RESULT_SIZE];
  int32_t length = 0;
  if (!FilterExecute(request.c_str(), result, &length)) {
    QxLog(QX_LOG_WARNING, "the filter has stopped; message refused for now");
    return SMFIS_TEMPFAIL;
  }
  TrainingCollect();

  // One byte in front for the blank that goes before a value when the
  // server passes header values with their leading space.
  char value[QX_MILTER_RESULT_SIZE + 1];
  value[0] = ' ';
  double percentage = 0.0;
  if (!ResultPercentage(result, value + 1, sizeof value - 1, &percentage)) {
    QxLog(QX_LOG_WARNING, "classification failed (the filter answered %s); accepted unmarked",
          result);
    RemoveForgedHeaders(ctx, message.forged);
    return SMFIS_CONTINUE;
  }
  Verdict verdict = DecideVerdict(percentage, message.settings);
  if (verdict == VERDICT_REJECT) {
    smfi_setreply(ctx, (char*)"550", (char*)"5.7.1", (char*)"Message refused as spam");
    QxLog(QX_LOG_INFO, "rejected: spam percentage %s, reject at %u", value + 1,
          (unsigned)message.settings.rejectPercentage);
    return SMFIS_REJECT;
  }
  RemoveForgedHeaders(ctx, message.forged);
  bool leadingSpace = (connection->steps & SMFIP_HDR_LEADSPC) != 0;
  if (smfi_addheader(ctx, (char*)kHeaderName, leadingSpace ? value : value + 1) != MI_SUCCESS) {
    QxLog(QX_LOG_WARNING, "could not add the %s header", kHeaderName);
  }
  if (verdict == VERDICT_QUARANTINE) {
    char reason[128];
    snprintf(reason, sizeof reason, "qxmilter: spam percentage %.20s", value + 1);
    if (smfi_quarantine(ctx, reason) != MI_SUCCESS) {
      QxLog(QX_LOG_WARNING, "could not hold the message in quarantine");
    }
    QxLog(QX_LOG_INFO, "held: spam percentage %s, hold at %u", value + 1,
          (unsigned)message.settings.quarantinePercentage);
  } else {
    QxLog(QX_LOG_INFO, "spam percentage %s", value + 1);
  }
  return SMFIS_CONTINUE;
}

sfsistat RefuseWhileStopping(SMFICTX* ctx) {
  smfi_setreply(ctx, (char*)"451", (char*)"4.3.2", (char*)"qxmilter is stopping; try again later");
  return SMFIS_TEMPFAIL;
}

sfsistat OnNegotiate(SMFICTX* ctx, unsigned long actions, unsigned long steps, unsigned long,
                     unsigned long, unsigned long* wantedActions, unsigned long* wantedSteps,
                     unsigned long* unused2, unsigned long* unused3) {
  Connection* connection = ConnectionOf(ctx);
  if (connection == nullptr) return SMFIS_REJECT;
  *wantedActions = actions & (SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_QUARANTINE | SMFIF_DELRCPT);
  // Skip what is not needed and let the per-line stages go unanswered: each
  // answer would cost the server a round trip.
  *wantedSteps = steps & (SMFIP_NOCONNECT | SMFIP_NOHELO | SMFIP_NOUNKNOWN | SMFIP_NODATA |
                          SMFIP_NR_MAIL | SMFIP_NR_RCPT | SMFIP_NR_HDR | SMFIP_NR_EOH |
                          SMFIP_NR_BODY | SMFIP_HDR_LEADSPC);
  *unused2 = 0;
  *unused3 = 0;
  connection->steps = *wantedSteps;
  return SMFIS_CONTINUE;
}

// When the server lets MAIL FROM go unanswered, a message that comes while
// the daemon stops gets its temporary failure at its end instead.
sfsistat OnEnvFrom(SMFICTX* ctx, char** argv) {
  Connection* connection = ConnectionOf(ctx);
  if (connection == nullptr) return SMFIS_TEMPFAIL;
  EndMessage(connection);
  // Counted before the stop flag is read: the stop reads them the other way.
  gInHand.fetch_add(1);
  if (gStopping.load()) {
    gInHand.fetch_sub(1);
    if ((connection->steps & SMFIP_NR_MAIL) == 0) return RefuseWhileStopping(ctx);
    connection->message.refused = true;
    gRefusing.fetch_add(1);
    gLastRefusal.store(NowMilliseconds());
    return SMFIS_NOREPLY;
  }
  Message& message = connection->message;
  message.open = true;
  NoteQueueId(ctx, &message);
  ReadMilterSettings(&message.settings);
  message.sender = BareAddress(argv != nullptr ? argv[0] : nullptr);
  const char* login = smfi_getsymval(ctx, (char*)"{auth_authen}");
  message.authenticated = login != nullptr && login[0] != '\0';
  SpoolCreate(&message.spool, "m");
  QxLogSetThreadTag(nullptr);
  return Unanswered(connection, SMFIP_NR_MAIL);
}

sfsistat OnEnvRcpt(SMFICTX* ctx, char** argv) {
  Connection* connection = ConnectionOf(ctx);
  if (connection == nullptr || !connection->message.open || argv == nullptr || argv[0] == nullptr)
    return Unanswered(connection, SMFIP_NR_RCPT);
  Message& message = connection->message;
  std::string address = BareAddress(argv[0]);
  int trainingClass = TRAINING_NONE;
  if (IsLearningAddress(address, message.settings.spamAddress)) {
    trainingClass = TRAINING_SPAM;
  } else if (IsLearningAddress(address, message.settings.hamAddress)) {
    trainingClass = TRAINING_HAM;
  }
  if (trainingClass != TRAINING_NONE) {
    if (message.learningClass == TRAINING_NONE) message.learningClass = trainingClass;
    if (message.learningRecipients.size() < kMaxRecipients)
      message.learningRecipients.push_back(argv[0]);
  } else {
    ++message.otherRecipients;
    if (message.recipients.size() < kMaxRecipients && address.size() <= kMaxAddress)
      message.recipients.push_back(address);
  }
  return Unanswered(connection, SMFIP_NR_RCPT);
}

sfsistat OnHeader(SMFICTX* ctx, char* name, char* value) {
  Connection* connection = ConnectionOf(ctx);
  if (connection == nullptr || !connection->message.open) return Unanswered(connection, SMFIP_NR_HDR);
  Message& message = connection->message;
  if (name == nullptr) name = (char*)"";
  if (value == nullptr) value = (char*)"";
  if (EqualNoCase(name, kHeaderName)) ++message.forged;
  SpoolAppendHeader(&message.spool, name, value, (connection->steps & SMFIP_HDR_LEADSPC) != 0);
  return Unanswered(connection, SMFIP_NR_HDR);
}

sfsistat OnEndOfHeaders(SMFICTX* ctx) {
  Connection* connection = ConnectionOf(ctx);
  if (connection != nullptr && connection->message.open)
    SpoolAppend(&connection->message.spool, "\r\n", 2);
  return Unanswered(connection, SMFIP_NR_EOH);
}

sfsistat OnBody(SMFICTX* ctx, unsigned char* chunk, size_t size) {
  Connection* connection = ConnectionOf(ctx);
  if (connection != nullptr && connection->message.open && chunk != nullptr)
    SpoolAppend(&connection->message.spool, (const char*)chunk, size);
  return Unanswered(connection, SMFIP_NR_BODY);
}

sfsistat OnEndOfMessage(SMFICTX* ctx) {
  Connection* connection = ConnectionOf(ctx);
  if (connection == nullptr) return SMFIS_TEMPFAIL;
  if (connection->message.refused) {
    EndMessage(connection);
    return RefuseWhileStopping(ctx);
  }
  if (!connection->message.open) return SMFIS_CONTINUE;
  NoteQueueId(ctx, &connection->message);
  sfsistat answer = SMFIS_TEMPFAIL;
  try {
    answer = FinishMessage(ctx, connection);
  } catch (const std::bad_alloc&) {
    QxLog(QX_LOG_ERROR, "out of memory; message refused for now");
  }
  EndMessage(connection);
  QxLogSetThreadTag(nullptr);
  return answer;
}

sfsistat OnAbort(SMFICTX* ctx) {
  Connection* connection = static_cast<Connection*>(smfi_getpriv(ctx));
  if (connection != nullptr) EndMessage(connection);
  return SMFIS_CONTINUE;
}

sfsistat OnClose(SMFICTX* ctx) {
  Connection* connection = static_cast<Connection*>(smfi_getpriv(ctx));
  if (connection != nullptr) {
    EndMessage(connection);
    smfi_setpriv(ctx, nullptr);
    delete connection;
  }
  return SMFIS_CONTINUE;
}

}  // namespace

void SessionsUseCommandFiles(bool commandFiles) { gCommandFiles = commandFiles; }

bool SessionsRegister() {
  struct smfiDesc description;
  memset(&description, 0, sizeof description);
  description.xxfi_name = (char*)"qxmilter";
  description.xxfi_version = SMFI_VERSION;
  description.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_QUARANTINE | SMFIF_DELRCPT;
  description.xxfi_envfrom = OnEnvFrom;
  description.xxfi_envrcpt = OnEnvRcpt;
  description.xxfi_header = OnHeader;
  description.xxfi_eoh = OnEndOfHeaders;
  description.xxfi_body = OnBody;
  description.xxfi_eom = OnEndOfMessage;
  description.xxfi_abort = OnAbort;
  description.xxfi_close = OnClose;
  description.xxfi_negotiate = OnNegotiate;
  return smfi_register(description) == MI_SUCCESS;
}

void SessionsStop() {
  gLastRefusal.store(NowMilliseconds());
  gStopping.store(true);
}

int SessionsInHand() { return gInHand.load(); }

bool SessionsWaitIdle(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (gInHand.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A message refused at its end has to be sent whole before it hears so:
  // for a second at most, the refusals go on until none is waiting for its
  // answer and none has come for a tenth of a second, so that a client gets
  // this daemon's own temporary failure rather than a cut connection.
  auto moment = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (moment > deadline) moment = deadline;
  while (std::chrono::steady_clock::now() < moment) {
    if (gRefusing.load() == 0 && NowMilliseconds() - gLastRefusal.load() >= 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

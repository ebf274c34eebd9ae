// milter/spool.cpp: message files in the spool folder.
// Names carry the process id and a counter; O_EXCL makes a clash (a file
// left by another process of the same id) a retry with the next counter,
// never an overwrite. The path named to the library is the folder's path and
// the name: the folder is private, so nobody else can change what it names.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "milter/spool.h"
#include "platform/daemon.h"

namespace {

QxPrivateFolder gSpool;
std::atomic<uint32_t> gCounter{0};
const size_t kFlushSize = 65536;

void MarkFailed(SpoolFile* file) {
  if (!file->failed) file->error = errno;
  file->failed = true;
}

void Flush(SpoolFile* file) {
  if (file->failed || file->pending.empty()) return;
  if (!QxPrivateFileWrite(file->fd, file->pending.data(), file->pending.size())) MarkFailed(file);
  file->pending.clear();
}

}  // namespace

bool SpoolOpen(const char* path, char* reason, size_t reasonSize) {
  // Room for the file name within the 1,023 characters of a request path.
  if (strlen(path) > 900) {
    snprintf(reason, reasonSize, "the spool folder path %.60s... is too long", path);
    return false;
  }
  if (!QxPrivateFolderOpen(path, &gSpool, reason, reasonSize)) return false;
  SpoolSweep();
  return true;
}

const QxPrivateFolder& SpoolFolder() { return gSpool; }

void SpoolSweep() {
  if (gSpool.fd < 0) return;
  for (const std::string& name : QxPrivateFolderList(gSpool)) {
    QxPrivateFileRemove(gSpool, name.c_str());
  }
}

void SpoolClose() { QxPrivateFolderClose(&gSpool); }

void SpoolCreate(SpoolFile* file, const char* prefix) {
  SpoolDiscard(file);
  for (int attempt = 0; attempt < 100; ++attempt) {
    snprintf(file->name, sizeof file->name, "%s-%lx-%x.eml", prefix,
             (unsigned long)QxProcessId(), (unsigned)gCounter.fetch_add(1));
    file->fd = QxPrivateFileCreate(gSpool, file->name);
    if (file->fd >= 0) return;
    if (errno != EEXIST) break;
  }
  file->name[0] = '\0';
  MarkFailed(file);
}

void SpoolAppend(SpoolFile* file, const char* data, size_t size) {
  if (file->failed) return;
  file->pending.append(data, size);
  if (file->pending.size() >= kFlushSize) Flush(file);
}

void SpoolAppendHeader(SpoolFile* file, const char* name, const char* value,
                       bool valueHasLeadingSpace) {
  if (file->failed) return;
  std::string& out = file->pending;
  out += name;
  out += valueHasLeadingSpace ? ":" : ": ";
  // Folded lines reach the milter with bare line feeds.
  for (const char* at = value; *at != '\0'; ++at) {
    if (*at == '\n' && (at == value || at[-1] != '\r')) out += '\r';
    out += *at;
  }
  out += "\r\n";
  if (out.size() >= kFlushSize) Flush(file);
}

bool SpoolFinish(SpoolFile* file, bool sync) {
  Flush(file);
  if (file->fd >= 0) {
    if (!QxPrivateFileClose(file->fd, sync && !file->failed)) MarkFailed(file);
    file->fd = -1;
  }
  return !file->failed;
}

void SpoolDiscard(SpoolFile* file) {
  if (file->fd >= 0) QxPrivateFileClose(file->fd, false);
  file->fd = -1;
  if (file->name[0] != '\0') QxPrivateFileRemove(gSpool, file->name);
  file->name[0] = '\0';
  file->pending.clear();
  file->failed = false;
  file->error = 0;
}

std::string SpoolPath(const SpoolFile& file) { return gSpool.path + "/" + file.name; }

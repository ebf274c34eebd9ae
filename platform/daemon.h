// platform/daemon.h: what a long-running mail daemon needs of the system.
// POSIX only: the milter, the one program that uses these, is not built for
// Windows. Private folders and the files in them are handled through
// descriptors: a folder is opened once (never through a symbolic link, owned
// by this process's user, mode 0700) and every file in it is created
// exclusively with mode 0600, never through a symbolic link, and named
// relative to the folder's descriptor, so no path is looked up twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An open private folder; the path is kept to name files to other code.
struct QxPrivateFolder {
  int fd = -1;
  std::string path;
};

// Opens the folder, making it (mode 0700) when it is missing; its parent must
// exist. Refuses a symbolic link, anything but a folder, and a folder owned by
// another user; takes away group and other bits of one of our own. False with
// a line in reason on failure.
bool QxPrivateFolderOpen(const char* path, QxPrivateFolder* folder, char* reason,
                         size_t reasonSize);
void QxPrivateFolderClose(QxPrivateFolder* folder);
// Names of the regular files in the folder, sorted byte-wise.
std::vector<std::string> QxPrivateFolderList(const QxPrivateFolder& folder);
// Makes the folder's own entries lasting (fsync of the folder).
bool QxPrivateFolderSync(const QxPrivateFolder& folder);

// Creates name in the folder for writing: O_CREAT | O_EXCL | O_NOFOLLOW,
// mode 0600 whatever the umask. -1 (errno set) when it exists or cannot be
// made.
int QxPrivateFileCreate(const QxPrivateFolder& folder, const char* name);
// Writes every byte, going on after short writes and interruptions.
bool QxPrivateFileWrite(int fd, const void* data, size_t size);
// Closes the descriptor, after an fsync when sync is set; false when the sync
// or the close failed (the data may not be on disk).
bool QxPrivateFileClose(int fd, bool sync);
// Removes name from the folder; true when it is gone (also when it was not
// there).
bool QxPrivateFileRemove(const QxPrivateFolder& folder, const char* name);
// Gives the file fromName of one folder the name toName in another, without
// replacing anything: a hard link when both lie on one file system, else an
// exclusive copy (written under a temporary name, synced and renamed). The
// source stays. False (errno set) when toName exists or the copy failed.
bool QxPrivateFileLink(const QxPrivateFolder& from, const char* fromName,
                       const QxPrivateFolder& to, const char* toName);

// Watches a folder for files that somebody opened to read and has closed
// again. Poll never blocks: it appends the names closed since the last poll.
struct QxReadWatch {
  int fd = -1;
};
bool QxReadWatchOpen(const QxPrivateFolder& folder, QxReadWatch* watch);
void QxReadWatchPoll(QxReadWatch* watch, std::vector<std::string>* names);
void QxReadWatchClose(QxReadWatch* watch);

// Sets the process's file mode creation mask; returns the old one.
unsigned QxSetUmask(unsigned mask);
// Takes the user's identity (its groups, group and user, in that order) for
// good. False with a line in reason when the user is unknown or a step fails.
bool QxDropPrivileges(const char* user, char* reason, size_t reasonSize);
// True when the process runs as root.
bool QxRunsAsRoot();
// This process's id, for names that must differ between processes.
uint32_t QxProcessId();

// A hook for the stop signals, SIGTERM, SIGINT and SIGHUP, when they are
// taken with sigwait: it runs on the waiting thread before sigwait hands the
// signal to its caller. libmilter's own signal thread waits for them so and
// ends every session at once; the hook lets the messages in hand finish
// first. Null (the default) hands the signal on at once.
void QxSetStopSignalHook(void (*hook)(int signal));

// The system log, identity ident, mail facility; with copyToStderr each line
// also goes to standard error. QxLog writes one line at the given level
// (QX_LOG_*), with the calling thread's tag ("tag: ") in front when it has one.
enum { QX_LOG_ERROR = 3, QX_LOG_WARNING = 4, QX_LOG_INFO = 6 };
void QxLogOpen(const char* ident, bool copyToStderr);
void QxLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The calling thread's tag for every line it logs; null or "" for none. Cut to
// 63 characters.
void QxLogSetThreadTag(const char* tag);
// From now on standard output goes to the system log: each line printed, by
// any code of the process, becomes one line at level info, tagged with the
// tag of the thread that ended the line.
bool QxLogCaptureStdout();

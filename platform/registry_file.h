// platform/registry_file.h: the file that stands in for the registry on
// POSIX (QX_REGISTRY, default /var/lib/qxbayes/registry.sqlite), for the
// programs that manage it. The file is made only by a program that has
// called QxRegAllowFileCreation; no folder is ever made. To any other
// program, and to the filter, a missing file is an empty registry: reads
// find no key and writes fail with QX_ERROR_FILE_NOT_FOUND.
#pragma once

#include <string>

enum QxRegFileState {
  QX_REGFILE_PRESENT,    // there (or there but unreadable: a call says why)
  QX_REGFILE_ABSENT,     // the folder is there, the file is not (yet)
  QX_REGFILE_NO_FOLDER,  // the folder is not there: every call is refused
};

// Whether this process may make the registry file when a call finds it
// missing (true for the commands that write settings; false by default).
void QxRegAllowFileCreation(bool allow);
// The registry file's path, its folder, and whether they are there.
QxRegFileState QxRegFileStatus(std::string* path, std::string* folder);

// tests/support/temp_folder.h: the private folder of a test, and whole files.
// A TempFolder is made fresh with a name of its own under the system's
// temporary folder (/tmp on Linux) and removed with everything in it when it
// goes, entries made read-only included; symbolic links in it are removed,
// never followed. A test that points the registry into the folder has the
// connection closed before the folder goes, so nothing holds the file open.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry_seams.h"
#if !defined(_WIN32)
#include "platform/registry_file.h"
#endif

namespace qxtest {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How often part occurs in text, overlapping occurrences counted.
inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) found++;
  return found;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The names of the entries of a folder (not its subfolders' entries).
inline std::set<std::string> FolderNames(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// QX_REGISTRY names path, and the next registry call of this process opens it.
inline void UseRegistryFile(const std::string& path) {
  setenv("QX_REGISTRY", path.c_str(), 1);
#if !defined(_WIN32)
  // The tests set values in process, as qxreg would: the file may be made.
  QxRegAllowFileCreation(true);
#endif
  QxRegReopen();
}

class TempFolder {
 public:
  // tag starts the folder's name: "/tmp/TAG-XXXXXX".
  explicit TempFolder(const std::string& tag = "qxtest") {
#if defined(_WIN32)
    std::string pattern = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
#else
    std::string pattern = "/tmp/" + tag + "-XXXXXX";
#endif
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) {
      path_ = buffer.data();
    } else {
      ADD_FAILURE() << "could not make a temporary folder " << pattern;
    }
  }
  ~TempFolder() {
    if (!Remove()) fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // A name inside the folder; inside a folder that does not exist when none
  // could be made, so that nothing lands elsewhere.
  std::string operator/(const std::string& name) const {
    return (path_.empty() ? std::string("/nonexistent-qxtest-folder") : path_) + "/" + name;
  }

  // The registry of this process becomes NAME in the folder; its path.
  std::string UsePrivateRegistry(const std::string& name = "registry.sqlite") {
    std::string registry = *this / name;
    UseRegistryFile(registry);
    registryInside_ = true;
    return registry;
  }

  // Removes the folder and everything in it; true when it is gone (or was
  // never made). A second call does nothing.
  bool Remove() {
    if (path_.empty() || removed_) return true;
    if (registryInside_) QxRegReopen();
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Write permission is given back first, as chmod -R u+w does: Windows
    // removes no read-only file, and a folder needs it for its entries.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    std::error_code walk;
    for (fs::recursive_directory_iterator it(path_, walk), end; !walk && it != end; it.increment(walk)) {
      if (it->is_symlink(ignored)) continue;
      fs::perms wanted = it->is_directory(ignored) ? fs::perms::owner_all : fs::perms::owner_write;
      fs::permissions(it->path(), wanted, fs::perm_options::add, ignored);
    }
    std::error_code error;
    fs::remove_all(path_, error);
    removed_ = !error && !fs::exists(fs::symlink_status(path_, ignored));
    return removed_;
  }

 private:
  std::string path_;
  bool registryInside_ = false;
  bool removed_ = false;
};

}  // namespace qxtest

// tests/platform/platform_seams_test.cpp: the test seams stay out of what ships.
// The hooks that reset or count the registry layer, the one that sets the
// calendar clock and the dictionary's resets are built into the test library
// alone; the plug-in and the programs must not carry them. A built binary
// names every function linked into it (symbol table, debug names), so a seam
// that slipped back into the core library shows as its name.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "platform/registry_seams.h"

namespace {

// This test program's own file, which links the seams and so must name them.
std::string OwnProgram() {
#if defined(_WIN32)
  char path[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, n);
#else
  return "/proc/self/exe";
#endif
}

bool ReadWhole(const std::string& path, std::string* bytes) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
  fclose(file);
  return true;
}

TEST(TestSeams, ShippedBinariesDoNotCarryThem) {
  // The search finds a seam where one is linked: here.
  QxRegReopen();
  std::string own;
  ASSERT_TRUE(ReadWhole(OwnProgram(), &own));
  ASSERT_NE(own.find("QxRegReopen"), std::string::npos) << "binaries name no functions; nothing to check";

#if defined(_WIN32)
  const std::vector<std::string> shipped = {"qxbayes.dll", "qxhost.exe", "qxcorpus.exe"};
#else
  const std::vector<std::string> shipped = {"libqxbayes.so", "qxhost", "qxcorpus", "qxreg"};
#endif
  const char* const seams[] = {"QxRegReopen", "QxRegLookupsRun", "QxRegVersionQueriesRun",
                               "SetTimeSourceForTests", "ResetDictionaryForTests",
                               "MarkDictionaryLoadedForTests"};
  for (const std::string& name : shipped) {
    std::string bytes;
    ASSERT_TRUE(ReadWhole(std::string(QX_BUILD_DIR) + "/" + name, &bytes)) << name;
    for (const char* seam : seams)
      EXPECT_EQ(bytes.find(seam), std::string::npos) << name << " carries " << seam;
  }
}

}  // namespace

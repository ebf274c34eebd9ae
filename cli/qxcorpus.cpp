// cli/qxcorpus.cpp: the console front end of the corpus tools.
// Checks the command line (folders that exist, a dictionary that can be
// read), reads the filter settings from the registry as the filter does, and
// hands over to tools/. Exit status 0 on success, 1 with one line on
// standard error for a bad command line or a failed step.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "host/entry_points.h"
#include "host/settings.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "tools/corpus.h"

// Turns the command words into calls on the corpus tools, with one small runner for each command
// that loads a dictionary itself. main sorts the arguments into words and the two file options,
// creates the update mutex, reads the settings and passes everything to Run, which checks the
// counts and paths before any work starts. verify, report and list load into the shared
// gDictionary and end in ReleaseWithoutSaving, while build, extend and cleanse hand the dictionary
// path to the tools. Each failure goes through Fail, whose result travels back up as the exit
// status.
static const char kUsage[] =
    "usage: qxcorpus build SPAMDIR HAMDIR DICT    build a new dictionary from two folders\n"
    "       qxcorpus extend SPAMDIR HAMDIR DICT   learn two more folders into DICT\n"
    "       qxcorpus cleanse DICT                 purge weak tokens from DICT; shrinks a\n"
    "                                             DICT larger than the token table\n"
    "       qxcorpus verify DICT FOLDER [--plot FILE.svg]\n"
    "                                             classify every message of FOLDER and\n"
    "                                             print (and plot) the spam percentages\n"
    "       qxcorpus report DICT HAMFOLDER SPAMFOLDER --html FILE\n"
    "                                             classify both folders in every\n"
    "                                             calculation mode and write a page of\n"
    "                                             spam caught and ham flagged at each\n"
    "                                             threshold from 0 to 100\n"
    "       qxcorpus list DICT                    print every token with its ham count\n"
    "       qxcorpus --help\n"
    "Settings come from the registry (QX_REGISTRY names its file on Linux).\n"
    "Messages are the files of a folder; subfolders and names beginning with a\n"
    "full stop are skipped.\n";

// The format must hold exactly one %s, because one argument is passed to it; a fixed message
// therefore comes as the argument of a plain "%s". The result is always 1, so a caller can print
// and set its exit status in one statement.
static int Fail(const char* format, const char* argument) {
  fprintf(stderr, "qxcorpus: ");
  fprintf(stderr, format, argument);
  fprintf(stderr, "\n");
  return 1;
}

// Prints its own message when the folder is missing, so callers return 1 without adding a second
// line.
static bool CheckFolder(const char* folder) {
  if (QxIsDirectory(folder)) return true;
  Fail("folder does not exist: %s", folder);
  return false;
}

// The comparison is strict because the terminating null also needs a place within QX_PATH_SIZE.
// This tests the text of the path alone; build uses it by itself, since its dictionary need not
// exist yet.
static bool CheckDictionaryPath(const char* path) {
  if (path[0] != '\0' && strlen(path) < QX_PATH_SIZE) return true;
  Fail("dictionary path is empty or longer than 1,023 characters: %s", path);
  return false;
}

// A dictionary can be loaded when its path names a regular file that opens
// for reading; anything else (missing, a folder, no permission, a remote
// address) would load as an empty dictionary.
static bool CheckDictionaryReadable(const char* path) {
  if (!CheckDictionaryPath(path)) return false;
  // The file is opened only to see whether that works, and closed again before the caller loads it
  // by path.
  QxInput input = QxOpenInput(path, QX_READ_BINARY);
  if (input == nullptr) {
    Fail("dictionary cannot be loaded (missing or unreadable): %s", path);
    return false;
  }
  QxCloseInput(input);
  return true;
}

// Read-only commands must not write the dictionary back, whatever the
// training-mode setting says about saving on release.
static void ReleaseWithoutSaving() {
  // This has to come before the release, which is where the setting would matter. The old value is
  // not put back, so a command calls this as its last step with the dictionary.
  gSettings.trainingMode = 0;
  MarkDictionaryUnloaded(&gDictionary);
  ReleaseDictionary(&gDictionary);
}

// A folder that holds no messages gives no figures to look at.
static bool CheckFolderHasMessages(const char* folder) {
  // The existence check comes first so that a missing folder gets its own message and not the one
  // about holding no messages.
  if (!CheckFolder(folder)) return false;
  if (CountFolderFiles(folder) > 0) return true;
  Fail("folder holds no messages: %s", folder);
  return false;
}

// The folder a file is to be written in must exist, so that a long run
// does not end in a file that cannot be made.
static bool CheckOutputFolder(const char* path) {
  std::string folder(path);
  size_t cut = folder.find_last_of("/\\");
  // A bare file name such as page.html goes to the current folder, so there is nothing to check.
  if (cut == std::string::npos) return true;
  // A separator at position 0 is the root itself and is kept: /page.html gives "/", while
  // out/page.html gives "out". Cutting at 0 without this case would leave an empty name.
  folder = cut == 0 ? folder.substr(0, 1) : folder.substr(0, cut);
  if (QxIsDirectory(folder.c_str())) return true;
  Fail("the folder of the report does not exist: %s", path);
  return false;
}

// Uses the last part of the folder's path, after dropping separators at its end: mail/spam/ gives
// "Spam percentages of spam". The loop leaves at least one character, and the test on cut keeps a
// lone "/" as it is, where taking the part after it would give an empty name.
static std::string PlotTitle(const char* folder) {
  std::string name(folder);
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos && cut + 1 < name.size()) name = name.substr(cut + 1);
  return "Spam percentages of " + name;
}

// A plot that cannot be written turns the status to 1, but the percentages have been printed by
// then and the dictionary is still released.
static int RunVerify(const char* dictionaryPath, const char* folder, const char* plot) {
  if (!CheckDictionaryReadable(dictionaryPath) || !CheckFolder(folder)) return 1;
  LoadDictionary(&gDictionary, dictionaryPath);
  VerifyDictionary(&gDictionary, folder);
  int status = 0;
  if (plot != nullptr) {
    long buckets[QX_PERCENTILE_BUCKETS];
    // Must follow VerifyDictionary, since the buckets are those of the last verify run.
    LastVerifyBuckets(buckets);
    MilterThresholds thresholds;
    ReadMilterThresholds(&thresholds);
    char label[160];
    int marker = PlotMarker(&thresholds, label, sizeof label);
    if (WriteHistogramPlot(plot, buckets, PlotTitle(folder).c_str(), marker, label)) {
      printf("Plot written: %s\n", plot);
    } else {
      status = Fail("could not write the plot %s", plot);
    }
  }
  ReleaseWithoutSaving();
  return status;
}

// All four paths are checked before the dictionary is loaded, and the first check to fail prints
// the only message. From the load on, each outcome runs down to the release at the end, so a new
// failure case should set status and not return.
static int RunReport(const char* dictionaryPath, const char* hamFolder, const char* spamFolder,
                     const char* page) {
  if (!CheckDictionaryReadable(dictionaryPath) || !CheckFolderHasMessages(hamFolder) ||
      !CheckFolderHasMessages(spamFolder) || !CheckOutputFolder(page)) {
    return 1;
  }
  LoadDictionary(&gDictionary, dictionaryPath);
  // Being static, the figures take no stack space and start out zeroed.
  static ReportFigures figures;
  int status = 0;
  if (!ComputeReport(&gDictionary, hamFolder, spamFolder, &figures)) {
    // Fail takes a single argument, so the two folder names are joined first; the string has to
    // live until Fail has printed it.
    std::string both = std::string(hamFolder) + " or " + spamFolder;
    status = Fail("could not read the messages of %s", both.c_str());
  } else if (figures.ham[0].classified == 0) {
    status = Fail("no message of the ham folder could be classified: %s", hamFolder);
  } else if (figures.spam[0].classified == 0) {
    status = Fail("no message of the spam folder could be classified: %s", spamFolder);
  } else {
    MilterThresholds thresholds;
    ReadMilterThresholds(&thresholds);
    PrintReportSummary(&figures, &thresholds);
    if (WriteReportPage(page, &figures, &thresholds, dictionaryPath, hamFolder, spamFolder)) {
      printf("Report written: %s\n", page);
    } else {
      status = Fail("could not write the report %s", page);
    }
  }
  ReleaseWithoutSaving();
  return status;
}

static int RunList(const char* dictionaryPath) {
  if (!CheckDictionaryReadable(dictionaryPath)) return 1;
  LoadDictionary(&gDictionary, dictionaryPath);
  ListDictionary(&gDictionary);
  ReleaseWithoutSaving();
  return 0;
}

// Expects at least one word, which main ensures. The file options are matched against the command
// first, so a misplaced --plot or --html is refused before a dictionary is touched.
static int Run(const std::vector<std::string>& words, const char* plot, const char* html) {
  const std::string& command = words[0];
  // The command itself is not counted: "build A B C" has four words and a count of 3.
  size_t count = words.size() - 1;
  if (plot != nullptr && command != "verify") {
    return Fail("--plot belongs to verify only (%s)", command.c_str());
  }
  if (html != nullptr && command != "report") {
    return Fail("--html belongs to report only (%s)", command.c_str());
  }
  if (command == "build" || command == "extend") {
    if (count != 3) return Fail("%s needs SPAMDIR HAMDIR DICT (see --help)", command.c_str());
    const char* spam = words[1].c_str();
    const char* ham = words[2].c_str();
    const char* dictionary = words[3].c_str();
    if (!CheckFolder(spam) || !CheckFolder(ham)) return 1;
    if (command == "build") {
      if (!CheckDictionaryPath(dictionary)) return 1;
      return BuildDictionary(spam, ham, dictionary) ? 0 : Fail("build failed: %s", dictionary);
    }
    // extend needs a dictionary that can be read, where build above checks only the path's length.
    if (!CheckDictionaryReadable(dictionary)) return 1;
    return ExtendDictionary(spam, ham, dictionary) ? 0 : Fail("extend failed: %s", dictionary);
  }
  if (command == "cleanse") {
    if (count != 1) return Fail("%s needs DICT (see --help)", command.c_str());
    if (!CheckDictionaryReadable(words[1].c_str())) return 1;
    return CleanseDictionaryFile(words[1].c_str()) ? 0
                                                   : Fail("cleanse failed: %s", words[1].c_str());
  }
  if (command == "verify") {
    if (count != 2) return Fail("%s needs DICT FOLDER (see --help)", command.c_str());
    return RunVerify(words[1].c_str(), words[2].c_str(), plot);
  }
  if (command == "report") {
    if (count != 3 || html == nullptr) {
      return Fail("%s needs DICT HAMFOLDER SPAMFOLDER --html FILE (see --help)", command.c_str());
    }
    // The folder order differs between commands: report takes ham before spam, build and extend
    // take spam before ham.
    return RunReport(words[1].c_str(), words[2].c_str(), words[3].c_str(), html);
  }
  if (command == "list") {
    if (count != 1) return Fail("%s needs DICT (see --help)", command.c_str());
    return RunList(words[1].c_str());
  }
  return Fail("unknown command %s (see --help)", command.c_str());
}

int main(int argc, char** argv) {
  std::vector<std::string> words;
  const char* plot = nullptr;
  const char* html = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string word(argv[i]);
    // Arguments are read from left to right, so help is printed only if no earlier argument has
    // already failed.
    if (word == "--help" || word == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (word == "--plot") {
      if (i + 1 >= argc) return Fail("%s needs a file name", "--plot");
      // The next argument is taken as the file name whatever it looks like, even with a leading
      // dash. If the option is repeated, the last name counts.
      plot = argv[++i];
      continue;
    }
    if (word == "--html") {
      if (i + 1 >= argc) return Fail("%s needs a file name", "--html");
      html = argv[++i];
      continue;
    }
    // A single "-" is not an option and is kept as an ordinary word.
    if (word.size() > 1 && word[0] == '-') return Fail("unknown option %s (see --help)", argv[i]);
    words.push_back(word);
  }
  if (words.empty()) {
    fputs(kUsage, stderr);
    return 1;
  }
  int status = 1;
  try {
    // The machine-wide update mutex, as the filter's: a save of a dictionary
    // that a running filter also learns into merges with it under this lock.
    char reason[160];
    // An empty reason means the shared mutex was opened. Otherwise the text says why not, and the
    // run goes on with a mutex private to this process.
    gUpdateMutex = QxCreateMutexOrPrivate("QXFLTBFUpdate", reason, sizeof reason);
    if (gUpdateMutex == nullptr) return Fail("%s", "cannot create the update lock");
    if (reason[0] != '\0') {
      printf("Could not open the shared mutex QXFLTBFUpdate (%s); this process's saves are not "
             "kept apart from other processes\n",
             reason);
    }
    ReadFilterSettings();
    status = Run(words, plot, html);
  } catch (...) {
    // Catching everything here turns an exception into status 1 and lets the flush and the closing
    // of the mutex below still run.
    status = Fail("%s", "stopped by an unexpected error");
  }
  fflush(stdout);
  if (gUpdateMutex != nullptr) {
    QxCloseMutex(gUpdateMutex);
    gUpdateMutex = nullptr;
  }
  return status;
}

// cli/qxmilter.cpp: the milter daemon's command line.
// Reads the options and hands them to RunMilter; the daemon's logic lives in
// milter/. Runs in the foreground (a service manager keeps it).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "milter/daemon.h"

namespace {

// Collects the daemon's options from the command line into one MilterOptions and starts RunMilter
// with it, whose result becomes the exit status. main stops at the first bad argument, before the
// daemon is entered. Options that are not given keep the defaults of MilterOptions, and only the
// socket must be named. The usage text goes to standard output when asked for and to standard
// error after an unknown argument or a missing socket.
void PrintUsage(FILE* stream) {
  fprintf(stream,
          "usage: qxmilter -p SOCKET [--library PATH] [--init REQUEST] [--user USER]\n"
          "                [--spool DIR] [--stop-wait SECONDS] [--stderr]\n"
          "  The qxbayes filter as a mail filter (milter) for Postfix or Sendmail.\n"
          "  -p SOCKET       where the mail server connects: unix:/path or inet:PORT@HOST\n"
          "  --library PATH  the filter library (default: libqxbayes.so beside qxmilter,\n"
          "                  else the installed one)\n"
          "  --init REQUEST  the QX_Initialize request, e.g. '<FILENAME>/var/lib/qxbayes/dictionary.txt</FILENAME>'\n"
          "                  (default: the dictionary of \"Bayesian Filtering Default Dictionary\")\n"
          "  --user USER     run as USER once the socket is made\n"
          "  --spool DIR     private folder for the messages in hand (default /run/qxmilter)\n"
          "  --stop-wait N   at a stop, wait at most N seconds for the messages in hand (default 20)\n"
          "  --stderr        copy every log line to standard error\n"
          "  SIGTERM or SIGINT stops it; its lines go to syslog as \"qxmilter\", facility mail.\n");
}

}  // namespace

int main(int argc, char** argv) {
  MilterOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "--stderr") {
      options.logToStderr = true;
      continue;
    }
    // This list and the chain of comparisons below must stay in step: the chain's last else takes
    // whatever is left as --stop-wait, so a name added only here would be parsed as seconds.
    bool takesValue = arg == "-p" || arg == "--library" || arg == "--init" || arg == "--user" ||
                      arg == "--spool" || arg == "--stop-wait";
    if (!takesValue) {
      fprintf(stderr, "qxmilter: unknown argument: %s\n", argv[i]);
      PrintUsage(stderr);
      return 1;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "qxmilter: %s needs a value\n", argv[i]);
      return 1;
    }
    // The value is taken as it stands, even if it begins with a dash.
    const char* value = argv[++i];
    if (arg == "-p") {
      options.socket = value;
    } else if (arg == "--library") {
      options.library = value;
    } else if (arg == "--init") {
      options.init = value;
    } else if (arg == "--user") {
      options.user = value;
    } else if (arg == "--spool") {
      options.spool = value;
    } else {
      char* end = nullptr;
      long seconds = strtol(value, &end, 10);
      // end == value catches text without a leading number, including an empty one, and *end
      // catches a tail as in "20s". strtol clamps a number too large for a long, so that still
      // fails the upper limit.
      if (end == value || *end != '\0' || seconds < 0 || seconds > 3600) {
        fprintf(stderr, "qxmilter: --stop-wait needs a number of seconds from 0 to 3600, not '%s'\n",
                value);
        return 1;
      }
      options.stopSeconds = (int)seconds;
    }
  }
  // Checked after the loop because -p may stand anywhere; an empty value given to -p is refused
  // here as well.
  if (options.socket.empty()) {
    fprintf(stderr, "qxmilter: -p SOCKET is needed\n");
    PrintUsage(stderr);
    return 1;
  }
  return RunMilter(options);
}

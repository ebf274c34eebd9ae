/* tests/package/host.c: a host written against the installed qxbayes.h and
 * nothing else, as a mail server's developer would write one. It loads the
 * library named on its command line, starts the filter with a dictionary,
 * classifies one message into a buffer of QXBAYES_RESULT_SIZE bytes, cleans
 * up and prints the answer. Exit status 0 only when every export returned
 * 1 and the answer is a result text whose length the library reported. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <qxbayes.h>

static void* Resolve(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) fprintf(stderr, "host: %s is not exported\n", name);
  return symbol;
}

int main(int argc, char** argv) {
  QX_InitializeFunction initialize;
  QX_ExecuteFunction execute;
  QX_CleanUpFunction cleanUp;
  void* symbols[3];
  char request[4096];
  char result[QXBAYES_RESULT_SIZE];
  int32_t length = -1;
  void* library;

  if (argc != 4) {
    fprintf(stderr, "usage: host LIBRARY DICTIONARY MESSAGE\n");
    return 1;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "host: %s\n", dlerror());
    return 1;
  }
  symbols[0] = Resolve(library, "QX_Initialize");
  symbols[1] = Resolve(library, "QX_Execute");
  symbols[2] = Resolve(library, "QX_CleanUp");
  if (symbols[0] == NULL || symbols[1] == NULL || symbols[2] == NULL) return 1;
  /* ISO C has no cast from an object pointer to a function pointer; POSIX
   * makes the bytes of dlsym's answer the function's address. */
  memcpy(&initialize, &symbols[0], sizeof initialize);
  memcpy(&execute, &symbols[1], sizeof execute);
  memcpy(&cleanUp, &symbols[2], sizeof cleanUp);

  snprintf(request, sizeof request, "<FILENAME>%s</FILENAME>", argv[2]);
  if (initialize(request, NULL, NULL, NULL) != 1) return 1;
  snprintf(request, sizeof request, "<FILENAME>%s</FILENAME>", argv[3]);
  memset(result, 'x', sizeof result);
  if (execute(request, NULL, result, &length) != 1) return 1;
  if (cleanUp(NULL, NULL, NULL, NULL) != 1) return 1;

  if (memchr(result, '\0', sizeof result) == NULL) {
    fprintf(stderr, "host: the answer is not terminated within QXBAYES_RESULT_SIZE bytes\n");
    return 1;
  }
  printf("%s\n", result);
  if (length != (int32_t)strlen(result) || strncmp(result, "<RESULT><WC>", 12) != 0) {
    fprintf(stderr, "host: answer of length %ld, reported %ld\n", (long)strlen(result), (long)length);
    return 1;
  }
  dlclose(library);
  return 0;
}

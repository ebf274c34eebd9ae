/* host/qxbayes.h: the interface of the qxbayes filter library for a host
 * program (installed as qxbayes.h). A host loads libqxbayes.so (qxbayes.dll
 * on Windows), calls QX_Initialize once, QX_Execute once per request (from
 * several threads at once if it likes) and QX_CleanUp before it unloads the
 * library. The library's own build includes this file through
 * host/entry_points.h, so the declarations below are the ones it exports.
 *
 * Every export takes four arguments of 32 bits on a 32-bit Windows host,
 * returns 1 and lets no failure reach the host. On Windows they use the
 * standard Windows API calling convention (__stdcall: the called function
 * removes its arguments from the stack) and are exported undecorated.
 *
 * Requests are NUL-terminated texts of tags; only these are read, each at its
 * first occurrence, the value copied into a 1,024-byte buffer:
 *
 *   <FILENAME>PATH</FILENAME>   QX_Initialize: the dictionary file to load
 *                               (empty or missing: the registry value
 *                               "Bayesian Filtering Default Dictionary");
 *                               QX_Execute: the message file
 *   <ACTION>TRAIN-HAM</ACTION>  QX_Execute: queue the message for training as
 *   <ACTION>TRAIN-SPAM</ACTION> ham (spam); any other action, or none, asks
 *                               for a classification
 *   <CMDFILE>PATH</CMDFILE>     QX_Execute, classification: the message's
 *                               command file (lines Sender=, Recipients=,
 *                               AuthenticationStatus=), read by automatic
 *                               training
 *
 * For example:
 *
 *   QX_Initialize: <FILENAME>/var/lib/qxbayes/dictionary.txt</FILENAME>
 *   QX_Execute:    <FILENAME>/var/spool/in/4711.eml</FILENAME><CMDFILE>/var/spool/in/4711.cmd</CMDFILE>
 *   QX_Execute:    <ACTION>TRAIN-SPAM</ACTION><FILENAME>/var/spool/in/4712.eml</FILENAME>
 *
 * A classification writes its answer into the host's result buffer, which
 * must hold QXBAYES_RESULT_SIZE bytes (the text is at most one byte fewer,
 * and always terminated), and its length without the terminator into
 * *resultLength. The answer is one of
 *
 *   <RESULT><WC>56</WC><WF>40</WF><SV>0.166667</SV><CV>0.041667</CV><SP>100.000000</SP></RESULT>
 *   <RESULT>FAIL</RESULT>
 *
 * WC: the words and phrases of the message; WF: their occurrences that the
 * dictionary knows; SV, CV: the spam and ham frequency of the last such token
 * that has both counts; SP: the spam percentage, 0 to 100 with six decimals.
 * FAIL: the message could not be read, or no dictionary is loaded. A
 * training request writes nothing into the buffer.
 */
#ifndef QXBAYES_H
#define QXBAYES_H

#include <stdint.h>

/* The size of the result buffer that QX_Execute writes into. */
#define QXBAYES_RESULT_SIZE 1024

#if defined(_WIN32)
#define QXBAYES_CALL __stdcall
#else
#define QXBAYES_CALL
#endif

/* The library's own build sets this to its export attribute. */
#ifndef QXBAYES_API
#define QXBAYES_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

QXBAYES_API int32_t QXBAYES_CALL QX_Initialize(const char* request, void* unused1, void* unused2,
                                               void* unused3);
QXBAYES_API int32_t QXBAYES_CALL QX_Execute(const char* request, void* unused, char* result,
                                            int32_t* resultLength);
QXBAYES_API int32_t QXBAYES_CALL QX_CleanUp(void* unused1, void* unused2, void* unused3,
                                            void* unused4);

/* The same three as pointers, for a host that resolves them by name
 * (dlsym, GetProcAddress). */
typedef int32_t(QXBAYES_CALL* QX_InitializeFunction)(const char*, void*, void*, void*);
typedef int32_t(QXBAYES_CALL* QX_ExecuteFunction)(const char*, void*, char*, int32_t*);
typedef int32_t(QXBAYES_CALL* QX_CleanUpFunction)(void*, void*, void*, void*);

#ifdef __cplusplus
}
#endif

#endif /* QXBAYES_H */

// platform/session_reads.h: buffered reads of the connections qxmilter accepts.
// POSIX only, and built into qxmilter alone (never into the plug-in or the other
// programs): it replaces the process's accept, read, poll and close.
#pragma once

// From now on every connection that the process accepts is read through a
// buffer of its own until it is closed: one read takes in what the socket
// holds, the reads after it are served from memory, and a poll of the
// connection answers at once while bytes wait there. Every other descriptor
// is read as before.
void QxBufferAcceptedReads();

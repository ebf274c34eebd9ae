// milter/session.h: the milter callbacks, one connection of the mail server
// at a time per thread, one message at a time per connection.
// A message is "in hand" from MAIL FROM to its end or abort; the spool
// file and the command file of a message are removed whatever its end.
#pragma once

// Registers the callbacks with libmilter.
bool SessionsRegister();
// Whether each classification names a command file (the library trains from
// it); set before the first message.
void SessionsUseCommandFiles(bool commandFiles);
// From now on a new message gets a temporary failure.
void SessionsStop();
// Waits until no message is in hand or the seconds have passed; true when
// none is. Then, for a second at most, until no message refused since the
// stop waits for its temporary failure and none has come for a moment.
bool SessionsWaitIdle(int seconds);
int SessionsInHand();

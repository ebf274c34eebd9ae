// training/autotrain.h: automatic training by address lists.
// Ham when the sender matches "Good Mail Addresses" and authenticated, else
// spam when a recipient matches "Known Spammer Addresses", each within its
// balance tolerance. The lists are read at every decision.
#pragma once

#include "dictionary/dictionary.h"

int AutoTrain(TokenDictionary* dictionary, const char* request);
int MayTrainHam(TokenDictionary* dictionary);
int MayTrainSpam(TokenDictionary* dictionary);
int IsGoodSender(const char* commandFile);
int IsKnownSpammerRecipient(const char* commandFile);

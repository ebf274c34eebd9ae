// milter/settings.h: the milter's own registry values, beside the filter's.
// They live under the filter's main key; every one defaults to off. The
// thresholds and the learning addresses are read at the start of each
// message, the training folder once when qxmilter starts.
#pragma once

#include <cstddef>
#include <cstdint>

// The filter's main settings key (a fixed name the library reads too).
#define QX_MILTER_MAIN_KEY "SOFTWARE\\Quorvex\\Quorvex\\Agents\\MTA\\Filters\\MTAFILTER"
#define QX_MILTER_ADDRESS_SIZE 256

struct MilterSettings {
  uint32_t rejectPercentage;       // "Bayesian Milter Reject Percentage": 0 off
  uint32_t quarantinePercentage;   // "Bayesian Milter Quarantine Percentage": 0 off
  char spamAddress[QX_MILTER_ADDRESS_SIZE];  // "Bayesian Milter Spam Address": "" off
  char hamAddress[QX_MILTER_ADDRESS_SIZE];   // "Bayesian Milter Ham Address": "" off
};

// Fills every field; a value that cannot be read gives its default (off).
void ReadMilterSettings(MilterSettings* settings);
// "Bayesian Milter Training Folder", or the default /var/lib/qxbayes/training.
void ReadTrainingFolderSetting(char* path, size_t size);
// "Bayesian Training Mode" as the library reads it at QX_Initialize (0 when
// unreadable): 1 means the library trains from the command file.
int32_t ReadFilterTrainingMode();
// Puts "Bayesian Markup Status" at 0 unless it is 0 already, so that the
// library, loaded after this, never rewrites a spool copy: under a mail
// server the header travels through the milter protocol. 1 when it was
// already 0, 2 when it was set, 0 when it could not be written.
int TurnMarkupOff();

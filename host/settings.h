// host/settings.h: reading the settings into FilterSettings.
// The record, its defaults and the registry helpers live in the low layer
// (SERVICES/Library/settings.h, registry_values.h), where every subsystem
// reads them; only the host side fills the record in. The markup setting is
// read at process attach, the training interval once per process, the other
// fields by each QX_Initialize through ReadFilterSettings.
#pragma once

#include <cstdint>

#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"

int ReadFilterSettings();
uint32_t GetTrainingInterval();
// Reads "Bayesian Markup Status" into the markup setting (its default when
// unreadable).
void ReadMarkupSetting();

// SERVICES/Library/registry_values.h: the registry reads and writes of the
// subsystems. Every value lives under HKEY_LOCAL_MACHINE; a read that fails
// leaves the caller's field to its default and prints nothing. The two string
// readers differ by one byte in what they accept (see ReadRegistryString),
// and callers rely on that.
#pragma once

#include <cstddef>
#include <cstdint>

// Root key argument of WriteRegistryDword; every user passes this one.
#define QX_HKEY_LOCAL_MACHINE ((void*)0x80000002)

int ReadRegistryDword(const char* keyPath, const char* name, int32_t* out);
int ReadSettingString(const char* keyPath, const char* name, char* destination, size_t size);
int ReadRegistryString(const char* keyPath, const char* name, size_t size, char* destination);
int WriteRegistryDword(void* root, const char* keyPath, const char* name, uint32_t value);
// Writes a counter when "Bayesian Reporting Mode" asks for it; always 1.
int PublishCounter(const char* keyPath, const char* name, int32_t value);

// The command line of one run: parsing into a test configuration, its trace, its release,
// and the module's usage texts.
#pragma once

#include "subtest/TestConfig.h"

// The lower-cased test name of the current run (at most 127 characters).
inline constexpr UINTN FIREWIRE_TEST_NAME_CHARS = 128;
extern CHAR16 TestName[FIREWIRE_TEST_NAME_CHARS];

// ParseCommandLine's result when the command line asked for help, version or catalog and
// that has been printed: no test is to run.
inline constexpr EFI_STATUS FIREWIRE_REQUEST_HANDLED = 1;

// Parses CommandLine into Config (first zeroed, ExpectedPortsInUse all ones), captures the
// lower-cased test name in TestName and records the accepted options in the option list.
// EFI_SUCCESS when a test is to run; FIREWIRE_REQUEST_HANDLED; EFI_INVALID_PARAMETER for a
// command line that is empty, names an unknown option, gives an option twice or a value
// out of range; EFI_OUT_OF_RESOURCES without memory. Config, the option list and the
// working copy of the command line stay in use until FreeTestConfig.
EFI_STATUS ParseCommandLine(FIREWIRE_TEST_CONFIG *Config, const CHAR16 *CommandLine);

// Empties the option list, releases the working copy of the command line and, for a
// configuration, frees its DevicePath copy and zeroes every field.
VOID FreeTestConfig(FIREWIRE_TEST_CONFIG *Config);

// Prints every field of the configuration as trace lines; nothing for NULL.
VOID TraceTestConfig(const FIREWIRE_TEST_CONFIG *Config);

// Prints the module's name and version, an ownership notice and a contact line.
VOID PrintUsageBanner();

// Prints the usage of the test Name when it names one; otherwise (after a line saying so,
// for a name that is not a test) the general usage.
VOID PrintUsage(const CHAR16 *Name);

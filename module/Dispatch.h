// The dispatch of one parsed run to its sub-test, with the verdict line.
#pragma once

#include "subtest/TestConfig.h"

// Validates the run's options against the test table, runs the sub-test that SubTest
// selects (PortCountTest repeated Retries times more while it fails, DelayBeforeRetry
// seconds apart) and prints its verdict line as a trace line. Returns the sub-test's
// status, or EFI_INVALID_PARAMETER when validation failed (ErrorCode is then
// EFI_INVALID_PARAMETER); the outcome code is in Config->ErrorCode.
EFI_STATUS RunSubTest(FIREWIRE_TEST_CONFIG *Config);

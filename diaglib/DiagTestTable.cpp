// The module's descriptor: its six tests and the arguments each declares, and the
// framework option table shown by the usage text.
#include "diaglib/DiagTestTable.h"

namespace {

// Rows 2 to 5 of the test table each declare their own copy of these four.
constexpr DIAG_ARGUMENT kRetries = {
    u"-Retries", u"Number of retries to run the test before a failure. Value of 0 runs test one time with no retries.",
    DIAG_ARG_INT, u"0", NULL, NULL, NULL, FALSE};
constexpr DIAG_ARGUMENT kTimeoutBeforeRetry = {
    u"-TimeoutBeforeRetry", u"Delay between retries, in seconds.", DIAG_ARG_INT, u"0", NULL, NULL, NULL, FALSE};
constexpr DIAG_ARGUMENT kIndex = {u"-Index",
                                  u"Index of the Host Controller Adapter to test. Based on PCI discovery order.",
                                  DIAG_ARG_INT,
                                  u"0x3FF",
                                  NULL,
                                  NULL,
                                  NULL,
                                  FALSE};
constexpr DIAG_ARGUMENT kDevicePath = {
    u"-DevicePath", u"DevicePath of Host Controller Adapter to test.", DIAG_ARG_STR, u"NULL", NULL, NULL, NULL, FALSE};

constexpr DIAG_ARGUMENT kEndOfArguments = {NULL, NULL, DIAG_ARG_NONE, NULL, NULL, NULL, NULL, FALSE};

constexpr DIAG_ARGUMENT kListDevicesArguments[] = {kEndOfArguments};

constexpr DIAG_ARGUMENT kHostAdapterTestArguments[] = {kRetries, kTimeoutBeforeRetry, kIndex, kDevicePath, kEndOfArguments};

constexpr DIAG_ARGUMENT kDetectDeviceTestArguments[] = {kRetries, kTimeoutBeforeRetry, kIndex, kDevicePath, kEndOfArguments};

constexpr DIAG_ARGUMENT kDetectAllArguments[] = {
    kRetries, kTimeoutBeforeRetry, kIndex, kDevicePath,
    {u"-PortsInUse", u"Number of ports expected to be connected.", DIAG_ARG_INT, u"0", NULL, NULL, NULL, FALSE},
    kEndOfArguments,
};

constexpr DIAG_ARGUMENT kPortCountTestArguments[] = {
    kRetries, kTimeoutBeforeRetry, kIndex, kDevicePath,
    {u"-MinimumPortsToPass", u"Number of ports expected to be present in system.", DIAG_ARG_INT, u"0", NULL, NULL,
     NULL, FALSE},
    kEndOfArguments,
};

constexpr DIAG_ARGUMENT kInteractivePortTestArguments[] = {
    {u"-ExecutionMode", u"Test execution mode.", DIAG_ARG_STR, u"Customer", NULL, NULL, NULL, FALSE},
    {u"-PortCount", u"The count of 1394 port to be tested.", DIAG_ARG_INT, u"1", u"1", NULL, NULL, FALSE},
    kEndOfArguments,
};

constexpr DIAG_TEST kModuleTests[] = {
    {u"ListDevices", u"List all Firewire Host Controllers found on the system.", kListDevicesArguments},
    {u"HostAdapterTest", u"Determine if an initialized Firewire Host Controller is available on the system.",
     kHostAdapterTestArguments},
    {u"DetectDeviceTest", u"Determine if any Firewire devices are attached to controller.",
     kDetectDeviceTestArguments},
    {u"DetectAll", u"Detects which ports have a connection on them.", kDetectAllArguments},
    {u"PortCountTest",
     u"Determines the number of ports supported by all controllers or by controller specified, and compares it "
     u"to the expected value.",
     kPortCountTestArguments},
    {u"InteractivePortTest", u"Check 1394 port count in an interactive interface.", kInteractivePortTestArguments},
    {NULL, NULL, NULL},
};

}  // namespace

constinit DIAG_MODULE_DESCRIPTOR gDiagModuleDescriptor = {u"Pallistor", u"Pallistor.efi", {}, kModuleTests};

constinit const DIAG_ARGUMENT gDiagFrameworkOptions[] = {
    {u"-help", u"Print general or test usage.", DIAG_ARG_NONE, NULL, NULL, NULL, NULL, FALSE},
    {u"-debug", u"Print debug traces.", DIAG_ARG_NONE, NULL, NULL, NULL, NULL, FALSE},
    {u"-version", u"Print diagnostic's version.", DIAG_ARG_NONE, NULL, NULL, NULL, NULL, FALSE},
    {u"-catalog", u"Print diagnostic's XML information.", DIAG_ARG_NONE, NULL, NULL, NULL, NULL, FALSE},
    {NULL, NULL, DIAG_ARG_NONE, NULL, NULL, NULL, NULL, FALSE},
};

// The test set-up's operator on firmware: the QEMU device pallistor-operator
// (tools/qemu-ohci) at I/O ports 0x530-0x53B, which plugs and pulls 1394 cables of the
// emulated controllers as the machine description says. The manager tells it when it
// answers a prompt and passes the script's cable commands on; the module never reaches
// it. On a machine without the device every call does nothing.
#pragma once

#include "uefi/Uefi.h"

// Whether the device answers at its ports (asked once).
bool OperatorPresent();
// A prompt showing MessageNumber is being answered: the operator acts; TRUE with *Answer
// set when the description fixes the prompt's answer.
bool OperatorPrompt(UINT32 MessageNumber, EFI_STATUS *Answer);
// Plugs a device with Ports ports into Port of the adapter's PHY (Port 0xFF: the lowest
// free port).
VOID OperatorAttach(UINT32 Adapter, UINT32 Port, UINT32 Ports);
// Pulls the cable at Port of the adapter's PHY.
VOID OperatorUnplug(UINT32 Adapter, UINT32 Port);
// Pulls every device's cables.
VOID OperatorRemoveAll();
// Writes a mark with every controller's state (stopped or running) to the device log.
VOID OperatorMark(UINT32 Number);

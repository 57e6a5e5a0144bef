// FwInfo.efi, the field tool: a UEFI Shell application that shows what the diagnostic sees
// of each OHCI 1394 controller: its identity, its PHY registers, a bus reset's Self-ID
// packets drawn as a tree. Built from the module's PCI, OHCI and utility libraries.
#pragma once

#include "uefi/Uefi.h"

// ---- Output: plain text, or the Shell's standard format output (-sfo) ----
// In the standard format every record is one line: the table name, then each value as a
// quoted text ("^" escapes a quote or a "^"); the first line names the command. Plain
// text shows a record as a title and one "Label: value" line per field, and a table as
// a header line and one line per row.

// Starts the output of a command: with Sfo, the line ShellCommand,"fwinfo".
VOID OutBegin(BOOLEAN Sfo);
BOOLEAN OutIsSfo();
// A line of plain text only (headings, the tree, notes); nothing in the standard format.
VOID OutText(const CHAR8 *Format, ...);
// A line in both forms: errors and what a command could not do.
VOID OutMessage(const CHAR8 *Format, ...);

// A record: Title (plain text only), then its fields, each a label and a formatted value.
VOID RecordBegin(const CHAR16 *Table, const CHAR8 *TitleFormat, ...);
VOID RecordField(const CHAR8 *Label, const CHAR8 *Format, ...);
VOID RecordEnd();

// A table: the column labels and widths (plain text), then rows of cells.
struct OUT_COLUMN {
  const CHAR8 *Label;
  UINT32 Width;
};
VOID TableBegin(const CHAR16 *Table, const OUT_COLUMN *Columns, UINTN Count);
VOID TableCell(const CHAR8 *Format, ...);
VOID TableRowEnd();

// ---- Controllers ----

// One OHCI controller as the ListDevices test counts them: function 0 of each OHCI
// function, numbered from 0 in the order of the PCI walk.
struct FWINFO_CONTROLLER {
  UINT32 Index;
  UINT32 Segment, Bus, Device, Function;
};

// Finds the controller with the index. EFI_SUCCESS; EFI_NOT_FOUND (also said on the
// output); the walk's error.
EFI_STATUS FindController(UINT32 Index, FWINFO_CONTROLLER *Controller);

// The commands. Each leaves every controller as it found it, or stopped by a soft reset
// with its buffers freed, and returns the Shell status of the command.
EFI_STATUS ListControllers();
EFI_STATUS ShowPhyRegisters(const FWINFO_CONTROLLER *Controller);
// With Identities, every other node's configuration ROM is read after the reset.
EFI_STATUS ResetAndShowSelfIds(const FWINFO_CONTROLLER *Controller, BOOLEAN LongReset, BOOLEAN Identities);

// "S100", "S200", "S400", "S800" for a speed code 0..3, else "S?".
const CHAR8 *SpeedName(UINT32 Code);

// Message file lookup: one numbered text in one language from an XML message file.
//
// The file holds, somewhere, an element named after the language ("eng"); its direct
// children of the form <Message ID="19">text</Message> are the messages ("Message" in
// any case, "ID" exactly, the number decimal or hexadecimal as ParseNumber reads it).
#pragma once

#include "uefi/Uefi.h"
#include "xml/Xml.h"

// On success *Text is a new pool copy of the message, which the caller frees.
// Falls back to "eng" and to the "x_" file beside FilePath when a try ends in EFI_NOT_FOUND.
// EFI_INVALID_PARAMETER for a NULL argument; the file read's or the XML reader's status
// (EFI_UNSUPPORTED for a file that is not acceptable XML), which ends the lookup at once;
// EFI_NOT_FOUND when no file and language tried holds the message.
EFI_STATUS DiagGetMessage(const CHAR8 *Language, UINT32 MessageNumber, const CHAR16 *FilePath, CHAR16 **Text);
// One try on one file (FilePath completed to an absolute path) and one language.
EFI_STATUS DiagGetMessageFromFile(const CHAR8 *Language, UINT32 MessageNumber, const CHAR16 *FilePath,
                                  CHAR16 **Text);

// The text node of message MessageNumber under the first element named Language (in
// document order from the document's first node), or NULL.
const XML_NODE *DiagFindMessage(const XML_NODE *Document, const CHAR16 *Language, UINT32 MessageNumber);

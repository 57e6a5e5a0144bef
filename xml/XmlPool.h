// Pool allocation for the XML reader and the pattern matcher (internal).
//
// Nodes made one by one (XmlNewElement and its kin) own a pool block for the node and one
// for each text and attribute array. A parsed document instead takes its nodes, texts and
// attribute arrays from an arena: a chain of a few large pool blocks, freed together.
// Every node record carries the arena it comes from, NULL for a node of its own.
#pragma once

#include "efiutil/EfiDriverLib.h"
#include "efiutil/Strings.h"
#include "xml/Xml.h"

// A block of Size bytes from the boot-services data pool, zero-filled when Zero is TRUE.
// Returns the pool's status; *Buffer is NULL on failure.
inline EFI_STATUS XmlPoolAllocate(UINTN Size, BOOLEAN Zero, VOID **Buffer) {
  *Buffer = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Size, Buffer);
  if (EFI_ERROR(Status)) {
    *Buffer = nullptr;
    return Status;
  }
  if (*Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Zero) {
    MemFill(*Buffer, Size, 0);
  }
  return EFI_SUCCESS;
}

inline VOID XmlPoolFree(VOID *Buffer) {
  if (Buffer != nullptr) {
    gBS->FreePool(Buffer);
  }
}

// The arena of one parsed document. It lives at the start of its first block; every block
// begins with the link to the block allocated before it.
struct XML_ARENA {
  VOID *Blocks;        // the newest block
  UINT8 *Free;         // the unused part of the newest block
  UINTN Left;          // its size in bytes
  UINTN Allocated;     // bytes in all blocks: the next block is at least as large
  XML_ARENA *NextToFree;  // the list that XmlFree gathers
  BOOLEAN Gathered;    // on that list
  BOOLEAN Mixed;       // linked to a node of another arena, or to a node of its own
};

// A node and the arena its memory belongs to (NULL: every part is its own pool block).
struct XML_NODE_RECORD {
  XML_NODE Node;  // first, so that a node's address is its record's
  XML_ARENA *Arena;
};

inline XML_ARENA *XmlArenaOf(const XML_NODE *Node) { return ((const XML_NODE_RECORD *)Node)->Arena; }

// A new arena whose first block has room for at least Size bytes; NULL when the pool has none.
XML_ARENA *XmlArenaCreate(UINTN Size);
// Size bytes from the arena, aligned for any record; a new block when the newest is full.
// NULL when the pool has no room for it.
VOID *XmlArenaAllocate(XML_ARENA *Arena, UINTN Size);
// Frees every block of the arena, the arena with them.
VOID XmlArenaFree(XML_ARENA *Arena);
// Copies Length characters of Text into the arena, terminated (decoding the predefined
// entities as XmlUnescape does, when Unescape is TRUE). NULL when the pool has no room.
CHAR16 *XmlArenaText(XML_ARENA *Arena, const CHAR16 *Text, UINTN Length, BOOLEAN Unescape);
// A zero-filled node of Type from the arena, with its name or text copied (and, for
// comments and texts, decoded). NULL when the pool has no room.
XML_NODE *XmlArenaNode(XML_ARENA *Arena, XML_NODE_TYPE Type, const CHAR16 *Text, UINTN Length);

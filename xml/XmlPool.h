// Pool allocation for the XML reader and the pattern matcher (internal).
//
// Nodes made one by one (XmlNewElement and its kin) own a pool block for the node and one
// for each text and attribute array. A parsed document instead takes its nodes, texts and
// attribute arrays from an arena: a chain of a few large pool blocks, freed together.
// Every node record carries the arena it comes from, NULL for a node of its own.
#pragma once

#include "efiutil/EfiDriverLib.h"
#include "efiutil/Memory.h"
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

// A new arena whose first block has room for at least Size bytes (up to the largest block
// size); NULL when the pool has none.
XML_ARENA *XmlArenaCreate(UINTN Size);
// Frees every block of the arena, the arena with them.
VOID XmlArenaFree(XML_ARENA *Arena);
// Size bytes (a multiple of 8) from a new block (the newest has no room for them); NULL when
// the pool has no room.
VOID *XmlArenaGrow(XML_ARENA *Arena, UINTN Size);
// Decodes the predefined entities of the Length characters at In into Out, from left to
// right as XmlUnescape does, and returns the length written (at most Length; Out may be In).
UINTN XmlDecodeEntities(CHAR16 *Out, const CHAR16 *In, UINTN Length);

constexpr UINTN XML_ARENA_ALIGNMENT = 8;
constexpr UINTN XML_ARENA_LARGEST_REQUEST = ~(UINTN)0 / 4;

// Size bytes from the arena, 8-byte aligned; NULL when the pool has no room for them. Every
// take is rounded up to a multiple of 8 bytes, so the unused part stays aligned.
inline VOID *XmlArenaAllocate(XML_ARENA *Arena, UINTN Size) {
  if (Size > XML_ARENA_LARGEST_REQUEST) {
    return nullptr;
  }
  Size = (Size + XML_ARENA_ALIGNMENT - 1) & ~(XML_ARENA_ALIGNMENT - 1);
  if (Size > Arena->Left) {
    return XmlArenaGrow(Arena, Size);
  }
  UINT8 *Taken = Arena->Free;
  Arena->Free = Taken + Size;
  Arena->Left -= Size;
  return Taken;
}

// Copies Length characters of Text to Copy and terminates them, decoding the predefined
// entities when Unescape is TRUE (a text without an ampersand needs no decoding).
inline VOID XmlCopyText(CHAR16 *Copy, const CHAR16 *Text, UINTN Length, BOOLEAN Unescape) {
  constexpr UINTN kShortText = 8;  // copied by hand; longer ones by CopyMem
  if (Unescape) {
    Length = XmlDecodeEntities(Copy, Text, Length);
  } else if (Length > kShortText) {
    MemCopy(Copy, Text, Length * sizeof(CHAR16));
  } else {
    for (UINTN Index = 0; Index < Length; Index++) {
      Copy[Index] = Text[Index];
    }
  }
  Copy[Length] = 0;
}

// Length characters of Text copied into the arena, terminated (and decoded when Unescape
// is TRUE). NULL when the pool has no room.
inline CHAR16 *XmlArenaText(XML_ARENA *Arena, const CHAR16 *Text, UINTN Length, BOOLEAN Unescape) {
  if (Length >= XML_ARENA_LARGEST_REQUEST / sizeof(CHAR16)) {
    return nullptr;
  }
  CHAR16 *Copy = (CHAR16 *)XmlArenaAllocate(Arena, (Length + 1) * sizeof(CHAR16));
  if (Copy != nullptr) {
    XmlCopyText(Copy, Text, Length, Unescape);
  }
  return Copy;
}

// A node of Type from the arena, links and attributes empty and no text yet, with Extra
// bytes right behind it. NULL when the pool has no room.
inline XML_NODE *XmlArenaRecord(XML_ARENA *Arena, XML_NODE_TYPE Type, UINTN Extra) {
  XML_NODE_RECORD *Record = (XML_NODE_RECORD *)XmlArenaAllocate(Arena, sizeof(XML_NODE_RECORD) + Extra);
  if (Record == nullptr) {
    return nullptr;
  }
  XML_NODE &Node = Record->Node;
  Node.Parent = nullptr;
  Node.FirstChild = nullptr;
  Node.LastChild = nullptr;
  Node.PrevSibling = nullptr;
  Node.NextSibling = nullptr;
  Node.Type = Type;
  Node.Name = nullptr;
  Node.Attributes = nullptr;
  for (CHAR16 &Unit : Node.Standalone) {
    Unit = 0;  // AttributeCount 0 as well
  }
  Record->Arena = Arena;
  return &Node;
}

// A node of Type from the arena, links and attributes empty, with its name or text (decoded
// when Unescape is TRUE) right behind it. NULL when the pool has no room.
inline XML_NODE *XmlArenaNode(XML_ARENA *Arena, XML_NODE_TYPE Type, const CHAR16 *Text, UINTN Length,
                              BOOLEAN Unescape) {
  if (Length >= XML_ARENA_LARGEST_REQUEST / sizeof(CHAR16)) {
    return nullptr;
  }
  XML_NODE *Node = XmlArenaRecord(Arena, Type, (Length + 1) * sizeof(CHAR16));
  if (Node == nullptr) {
    return nullptr;
  }
  Node->Name = (CHAR16 *)((XML_NODE_RECORD *)Node + 1);
  XmlCopyText(Node->Name, Text, Length, Unescape);
  return Node;
}

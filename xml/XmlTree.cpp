// The XML document tree: nodes, links, attributes, walks, entity decoding, freeing, and
// the arenas that parsed documents take their memory from. No operation here recurses
// over the depth of a tree, so deeply nested documents cost no stack.
#include <stdarg.h>

#include "efiutil/Memory.h"
#include "efiutil/Print.h"
#include "efiutil/Strings.h"
#include "xml/Xml.h"
#include "xml/XmlPool.h"

namespace {

constexpr UINTN kAttributeValueSize = 512;  // CHAR16, so a value keeps at most 511 characters

EFI_STATUS CopyText(const CHAR16 *Text, CHAR16 **Copy) {
  UINTN Size = (TextLength(Text) + 1) * sizeof(CHAR16);
  VOID *Block;
  EFI_STATUS Status = XmlPoolAllocate(Size, FALSE, &Block);
  if (EFI_ERROR(Status)) {
    *Copy = nullptr;
    return Status;
  }
  MemCopy(Block, Text, Size);
  *Copy = (CHAR16 *)Block;
  return EFI_SUCCESS;
}

// Frees one node's own texts and the node; its children must be gone already. A node
// from an arena is left to its arena, which joins the list of arenas to free.
VOID FreeNodeItself(XML_NODE *Node, XML_ARENA **Arenas) {
  XML_ARENA *Arena = XmlArenaOf(Node);
  if (Arena != nullptr) {
    if (!Arena->Gathered) {
      Arena->Gathered = TRUE;
      Arena->NextToFree = *Arenas;
      *Arenas = Arena;
    }
    return;
  }
  XmlPoolFree(Node->Name);
  if (Node->Type == XML_NODE_ELEMENT) {
    for (UINT32 Index = 0; Index < Node->AttributeCount; Index++) {
      XmlPoolFree(Node->Attributes[Index].Name);
      XmlPoolFree(Node->Attributes[Index].Value);
    }
    XmlPoolFree(Node->Attributes);
  } else if (Node->Type == XML_NODE_DECLARATION) {
    XmlPoolFree(Node->Encoding);
  }
  XmlPoolFree(Node);
}

struct XML_ENTITY {
  const CHAR8 *Text;
  UINT32 Length;
  CHAR16 Character;
};

constexpr XML_ENTITY kXmlEntities[] = {
    {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'},
};

}  // namespace

UINTN XmlDecodeEntities(CHAR16 *Out, const CHAR16 *In, UINTN Length) {
  constexpr UINTN kShortRun = 8;  // moved by hand; longer runs by CopyMem (which may overlap)
  UINTN Read = 0;
  UINTN Write = 0;
  while (Read < Length) {
    // The run up to the next ampersand goes over whole; in place and before the first
    // entity it is already where it belongs.
    UINTN Run = Read;
    while (Run < Length && In[Run] != '&') {
      Run++;
    }
    const UINTN Count = Run - Read;
    if (Out + Write != In + Read) {
      if (Count > kShortRun) {
        MemCopy(Out + Write, In + Read, Count * sizeof(CHAR16));
      } else {
        for (UINTN Index = 0; Index < Count; Index++) {
          Out[Write + Index] = In[Read + Index];
        }
      }
    }
    Write += Count;
    Read = Run;
    if (Read == Length) {
      break;
    }
    // An ampersand: one of the entities, or itself.
    CHAR16 Decoded = '&';
    UINTN Taken = 1;
    for (const XML_ENTITY &Entity : kXmlEntities) {
      if (Length - Read < Entity.Length) {
        continue;
      }
      UINT32 Index = 1;
      while (Index < Entity.Length && In[Read + Index] == (CHAR16)Entity.Text[Index]) {
        Index++;
      }
      if (Index == Entity.Length) {
        Decoded = Entity.Character;
        Taken = Entity.Length;
        break;
      }
    }
    Out[Write++] = Decoded;
    Read += Taken;
  }
  return Write;
}

namespace {

constexpr UINTN kArenaMinimumBlock = 1024;
// Blocks grow with the arena up to this size; past it a large document takes more blocks
// of this size (still a few hundred times fewer than its nodes) rather than ever larger ones.
constexpr UINTN kArenaLargestBlock = 64 * 1024;

UINTN RoundUp(UINTN Size) { return (Size + XML_ARENA_ALIGNMENT - 1) & ~(XML_ARENA_ALIGNMENT - 1); }

constexpr UINTN kBlockLinkSize = XML_ARENA_ALIGNMENT;  // the link to the older block, padded
constexpr UINTN kArenaHeaderSize = (sizeof(XML_ARENA) + XML_ARENA_ALIGNMENT - 1) & ~(XML_ARENA_ALIGNMENT - 1);

// The arena nodes of element Element keep everything they gain in the arena: a value
// replaced stays there, unused, until the arena goes.
EFI_STATUS SetArenaAttribute(XML_NODE *Element, XML_ARENA *Arena, const CHAR16 *Name, const CHAR16 *Value) {
  CHAR16 *ValueCopy = XmlArenaText(Arena, Value, TextLength(Value), FALSE);
  if (ValueCopy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINT32 Index = 0; Index < Element->AttributeCount; Index++) {
    if (TextCompare(Element->Attributes[Index].Name, Name) == 0) {
      Element->Attributes[Index].Value = ValueCopy;
      return EFI_SUCCESS;
    }
  }
  CHAR16 *NameCopy = XmlArenaText(Arena, Name, TextLength(Name), FALSE);
  XML_ATTRIBUTE *Array =
      (XML_ATTRIBUTE *)XmlArenaAllocate(Arena, (Element->AttributeCount + 1) * sizeof(XML_ATTRIBUTE));
  if (NameCopy == nullptr || Array == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Element->AttributeCount != 0) {
    MemCopy(Array, Element->Attributes, Element->AttributeCount * sizeof(XML_ATTRIBUTE));
  }
  Array[Element->AttributeCount] = {NameCopy, ValueCopy};
  Element->Attributes = Array;
  Element->AttributeCount++;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS XmlNewNode(XML_NODE_TYPE Type, const CHAR16 *Text, XML_NODE **Node) {
  if (Node == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Node = nullptr;
  if (Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Block;
  EFI_STATUS Status = XmlPoolAllocate(sizeof(XML_NODE_RECORD), TRUE, &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  XML_NODE *New = (XML_NODE *)Block;
  New->Type = Type;
  Status = CopyText(Text, &New->Name);
  if (EFI_ERROR(Status)) {
    XmlPoolFree(New);
    return Status;
  }
  *Node = New;
  return EFI_SUCCESS;
}

EFI_STATUS XmlNewElement(const CHAR16 *Name, XML_NODE **Node) { return XmlNewNode(XML_NODE_ELEMENT, Name, Node); }

EFI_STATUS XmlNewComment(const CHAR16 *Text, XML_NODE **Node) { return XmlNewNode(XML_NODE_COMMENT, Text, Node); }

EFI_STATUS XmlInsertNode(XML_NODE *Node, XML_NODE *Relative, XML_INSERT_POSITION Position) {
  if (Node == nullptr || Relative == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Position == XML_INSERT_FIRST_CHILD && Relative->Type != XML_NODE_ELEMENT) {
    return EFI_INVALID_PARAMETER;
  }
  // A document that mixes arenas (or an arena and nodes of their own) is freed node by node.
  XML_ARENA *NodeArena = XmlArenaOf(Node);
  XML_ARENA *RelativeArena = XmlArenaOf(Relative);
  if (NodeArena != RelativeArena) {
    if (NodeArena != nullptr) NodeArena->Mixed = TRUE;
    if (RelativeArena != nullptr) RelativeArena->Mixed = TRUE;
  }
  if (Position == XML_INSERT_FIRST_CHILD) {
    Node->Parent = Relative;
    Node->PrevSibling = nullptr;
    Node->NextSibling = Relative->FirstChild;
    if (Relative->FirstChild != nullptr) {
      Relative->FirstChild->PrevSibling = Node;
    } else {
      Relative->LastChild = Node;
    }
    Relative->FirstChild = Node;
    return EFI_SUCCESS;
  }
  Node->Parent = Relative->Parent;
  Node->PrevSibling = Relative;
  Node->NextSibling = Relative->NextSibling;
  if (Relative->NextSibling != nullptr) {
    Relative->NextSibling->PrevSibling = Node;
  } else if (Relative->Parent != nullptr) {
    Relative->Parent->LastChild = Node;
  }
  Relative->NextSibling = Node;
  return EFI_SUCCESS;
}

EFI_STATUS XmlSetAttribute(XML_NODE *Element, const CHAR16 *Name, const CHAR16 *ValueFormat, ...) {
  if (Element == nullptr || Name == nullptr || ValueFormat == nullptr || Element->Type != XML_NODE_ELEMENT) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 Formatted[kAttributeValueSize];
  va_list Args;
  va_start(Args, ValueFormat);
  BufferPrintV(Formatted, sizeof(Formatted), ValueFormat, Args);
  va_end(Args);
  Formatted[kAttributeValueSize - 1] = 0;
  XmlUnescape(Formatted);

  XML_ARENA *Arena = XmlArenaOf(Element);
  if (Arena != nullptr) {
    return SetArenaAttribute(Element, Arena, Name, Formatted);
  }
  CHAR16 *Value;
  EFI_STATUS Status = CopyText(Formatted, &Value);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINT32 Index = 0; Index < Element->AttributeCount; Index++) {
    if (TextCompare(Element->Attributes[Index].Name, Name) == 0) {
      XmlPoolFree(Element->Attributes[Index].Value);
      Element->Attributes[Index].Value = Value;
      return EFI_SUCCESS;
    }
  }
  CHAR16 *NameCopy;
  Status = CopyText(Name, &NameCopy);
  if (EFI_ERROR(Status)) {
    XmlPoolFree(Value);
    return Status;
  }
  VOID *Block;
  Status = XmlPoolAllocate((Element->AttributeCount + 1) * sizeof(XML_ATTRIBUTE), FALSE, &Block);
  if (EFI_ERROR(Status)) {
    XmlPoolFree(NameCopy);
    XmlPoolFree(Value);
    return Status;
  }
  XML_ATTRIBUTE *Array = (XML_ATTRIBUTE *)Block;
  if (Element->AttributeCount != 0) {
    MemCopy(Array, Element->Attributes, Element->AttributeCount * sizeof(XML_ATTRIBUTE));
  }
  Array[Element->AttributeCount].Name = NameCopy;
  Array[Element->AttributeCount].Value = Value;
  XmlPoolFree(Element->Attributes);
  Element->Attributes = Array;
  Element->AttributeCount++;
  return EFI_SUCCESS;
}

CHAR16 *XmlGetAttribute(const XML_NODE *Node, const CHAR16 *Name) {
  if (Node == nullptr || Name == nullptr || Node->Type != XML_NODE_ELEMENT) {
    return nullptr;
  }
  for (UINT32 Index = 0; Index < Node->AttributeCount; Index++) {
    if (TextCompare(Node->Attributes[Index].Name, Name) == 0) {
      return Node->Attributes[Index].Value;
    }
  }
  return nullptr;
}

XML_NODE *XmlNextNode(const XML_NODE *Node, XML_WALK_ORDER Order) {
  if (Node == nullptr) {
    return nullptr;
  }
  if (Order == XML_ORDER_SIBLING) {
    return Node->NextSibling;
  }
  if (Node->FirstChild != nullptr) {
    return Node->FirstChild;
  }
  for (const XML_NODE *Climb = Node; Climb != nullptr; Climb = Climb->Parent) {
    if (Climb->NextSibling != nullptr) {
      return Climb->NextSibling;
    }
  }
  return nullptr;
}

XML_NODE *XmlFindElement(const XML_NODE *Start, const CHAR16 *Name) {
  if (Name == nullptr) {
    return nullptr;
  }
  for (const XML_NODE *Node = Start; Node != nullptr; Node = XmlNextNode(Node, XML_ORDER_DOCUMENT)) {
    if (Node->Type == XML_NODE_ELEMENT && TextCompare(Node->Name, Name) == 0) {
      return (XML_NODE *)Node;
    }
  }
  return nullptr;
}

XML_NODE *XmlFirstNode(const XML_NODE *Node) {
  if (Node == nullptr) {
    return nullptr;
  }
  while (Node->Parent != nullptr) {
    Node = Node->Parent;
  }
  while (Node->PrevSibling != nullptr) {
    Node = Node->PrevSibling;
  }
  return (XML_NODE *)Node;
}

VOID XmlFree(XML_NODE *Node) {
  XML_NODE *Current = XmlFirstNode(Node);
  if (Current == nullptr) {
    return;
  }
  // A document that is all one arena goes with it.
  XML_ARENA *Arena = XmlArenaOf(Current);
  if (Arena != nullptr && !Arena->Mixed) {
    XmlArenaFree(Arena);
    return;
  }
  // Post-order without a stack: go down to a leaf, free it, and go on with its next
  // sibling or, when it was the last child, with its parent (which has no children left).
  // Nodes of arenas stay until the walk is over; then their arenas go.
  XML_ARENA *Arenas = nullptr;
  while (Current != nullptr) {
    if (Current->FirstChild != nullptr) {
      Current = Current->FirstChild;
      continue;
    }
    XML_NODE *Next = Current->NextSibling;
    XML_NODE *Parent = Current->Parent;
    if (Parent != nullptr) {
      Parent->FirstChild = Next;
    }
    FreeNodeItself(Current, &Arenas);
    Current = Next != nullptr ? Next : Parent;
  }
  while (Arenas != nullptr) {
    XML_ARENA *Next = Arenas->NextToFree;
    XmlArenaFree(Arenas);
    Arenas = Next;
  }
}

VOID XmlUnescape(CHAR16 *Text) {
  if (Text == nullptr) {
    return;
  }
  Text[XmlDecodeEntities(Text, Text, TextLength(Text))] = 0;
}

XML_ARENA *XmlArenaCreate(UINTN Size) {
  if (Size > kArenaLargestBlock) {
    Size = kArenaLargestBlock;
  }
  UINTN Room = RoundUp(Size < kArenaMinimumBlock ? kArenaMinimumBlock : Size);
  VOID *Block;
  if (EFI_ERROR(XmlPoolAllocate(kBlockLinkSize + kArenaHeaderSize + Room, FALSE, &Block))) {
    return nullptr;
  }
  *(VOID **)Block = nullptr;
  XML_ARENA *Arena = (XML_ARENA *)((UINT8 *)Block + kBlockLinkSize);
  Arena->Blocks = Block;
  Arena->Free = (UINT8 *)Arena + kArenaHeaderSize;
  Arena->Left = Room;
  Arena->Allocated = Room;
  Arena->NextToFree = nullptr;
  Arena->Gathered = FALSE;
  Arena->Mixed = FALSE;
  return Arena;
}

VOID *XmlArenaGrow(XML_ARENA *Arena, UINTN Size) {
  UINTN Room = Arena->Allocated < kArenaLargestBlock ? Arena->Allocated : kArenaLargestBlock;
  if (Room < Size) {
    Room = RoundUp(Size);
  }
  VOID *Block;
  if (EFI_ERROR(XmlPoolAllocate(kBlockLinkSize + Room, FALSE, &Block))) {
    return nullptr;
  }
  *(VOID **)Block = Arena->Blocks;
  Arena->Blocks = Block;
  UINT8 *Taken = (UINT8 *)Block + kBlockLinkSize;
  Arena->Free = Taken + Size;
  Arena->Left = Room - Size;
  Arena->Allocated += Room;
  return Taken;
}

VOID XmlArenaFree(XML_ARENA *Arena) {
  // The arena itself lives in the oldest block, the last one freed.
  VOID *Block = Arena->Blocks;
  while (Block != nullptr) {
    VOID *Older = *(VOID **)Block;
    XmlPoolFree(Block);
    Block = Older;
  }
}

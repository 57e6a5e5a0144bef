// The XML document tree: nodes, links, attributes, walks, entity decoding and freeing.
// No operation here recurses over the depth of a tree, so deeply nested documents cost
// no stack.
#include <stdarg.h>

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

// Frees one node's own texts and the node; its children must be gone already.
VOID FreeNodeItself(XML_NODE *Node) {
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
  const CHAR16 *Text;
  UINT32 Length;
  CHAR16 Character;
};

constexpr XML_ENTITY kXmlEntities[] = {
    {u"&quot;", 6, '"'}, {u"&apos;", 6, '\''}, {u"&amp;", 5, '&'}, {u"&lt;", 4, '<'}, {u"&gt;", 4, '>'},
    {nullptr, 0, 0},
};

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
  EFI_STATUS Status = XmlPoolAllocate(sizeof(XML_NODE), TRUE, &Block);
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
  if (Position == XML_INSERT_FIRST_CHILD) {
    if (Relative->Type != XML_NODE_ELEMENT) {
      return EFI_INVALID_PARAMETER;
    }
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
  // Post-order without a stack: go down to a leaf, free it, and go on with its next
  // sibling or, when it was the last child, with its parent (which has no children left).
  XML_NODE *Current = XmlFirstNode(Node);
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
    FreeNodeItself(Current);
    Current = Next != nullptr ? Next : Parent;
  }
}

VOID XmlUnescape(CHAR16 *Text) {
  if (Text == nullptr) {
    return;
  }
  UINTN Read = 0;
  UINTN Write = 0;
  while (Text[Read] != 0) {
    bool Decoded = false;
    if (Text[Read] == '&') {
      for (const XML_ENTITY *Entity = kXmlEntities; Entity->Text != nullptr; Entity++) {
        UINT32 Index = 0;
        while (Index < Entity->Length && Text[Read + Index] == Entity->Text[Index]) {
          Index++;
        }
        if (Index == Entity->Length) {
          Text[Write++] = Entity->Character;
          Read += Entity->Length;
          Decoded = true;
          break;
        }
      }
    }
    if (!Decoded) {
      Text[Write++] = Text[Read++];
    }
  }
  Text[Write] = 0;
}

// Helpers of the reader's tests: a canonical text form of a document and conversions.
#pragma once

#include <string>
#include <vector>

#include "xml/Xml.h"

inline std::string Utf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t Unit : Text) {
    uint32_t C = Unit;
    if (C < 0x80) {
      Out += (char)C;
    } else if (C < 0x800) {
      Out += (char)(0xC0 | (C >> 6));
      Out += (char)(0x80 | (C & 0x3F));
    } else {
      Out += (char)(0xE0 | (C >> 12));
      Out += (char)(0x80 | ((C >> 6) & 0x3F));
      Out += (char)(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

inline std::u16string Text16(const CHAR16 *Text) { return Text == nullptr ? u"(null)" : std::u16string(Text); }

// One line per node, indented by depth: D version|encoding|standalone, E name a="v",
// C text, T text. Walks with the tree's own links, without recursion.
inline std::string DumpTree(const XML_NODE *Document) {
  std::string Out;
  int Depth = 0;
  for (const XML_NODE *Node = Document; Node != nullptr;) {
    Out += std::string(2 * Depth, ' ');
    switch (Node->Type) {
      case XML_NODE_DECLARATION:
        Out += "D " + Utf8(Text16(Node->Name)) + "|" + Utf8(Text16(Node->Encoding)) + "|" +
               Utf8(std::u16string(Node->Standalone));
        break;
      case XML_NODE_ELEMENT:
        Out += "E " + Utf8(Text16(Node->Name));
        for (UINT32 Index = 0; Index < Node->AttributeCount; Index++) {
          Out += " " + Utf8(Text16(Node->Attributes[Index].Name)) + "=\"" +
                 Utf8(Text16(Node->Attributes[Index].Value)) + "\"";
        }
        break;
      case XML_NODE_COMMENT: Out += "C " + Utf8(Text16(Node->Name)); break;
      case XML_NODE_TEXT: Out += "T " + Utf8(Text16(Node->Name)); break;
    }
    Out += "\n";
    if (Node->FirstChild != nullptr) {
      Node = Node->FirstChild;
      Depth++;
      continue;
    }
    while (Node != nullptr && Node->NextSibling == nullptr) {
      Node = Node->Parent;
      Depth--;
    }
    if (Node != nullptr) {
      Node = Node->NextSibling;
    }
  }
  return Out;
}

// Checks the link invariants of a whole document; returns a description of the first
// fault, or an empty text.
inline std::string CheckLinks(const XML_NODE *Document) {
  for (const XML_NODE *Node = Document; Node != nullptr; Node = XmlNextNode(Node, XML_ORDER_DOCUMENT)) {
    if (Node->Type != XML_NODE_ELEMENT && Node->FirstChild != nullptr) return "non-element with children";
    if ((Node->FirstChild == nullptr) != (Node->LastChild == nullptr)) return "one end of the children missing";
    const XML_NODE *Previous = nullptr;
    for (const XML_NODE *Child = Node->FirstChild; Child != nullptr; Child = Child->NextSibling) {
      if (Child->Parent != Node) return "child with a wrong parent";
      if (Child->PrevSibling != Previous) return "broken previous link";
      Previous = Child;
    }
    if (Previous != Node->LastChild) return "LastChild is not the last child";
  }
  return "";
}

// The search of a message file's tree for one message.
#include "diaglib/DiagMessage.h"
#include "efiutil/Strings.h"

namespace {

// TRUE when Node is message MessageNumber: an element named "Message" (any case)
// whose only child is a text node and whose "ID" attribute holds that number.
bool IsMessage(const XML_NODE *Node, UINT32 MessageNumber) {
  if (Node->Type != XML_NODE_ELEMENT || TextCompareNoCase(Node->Name, u"Message") != 0) {
    return false;
  }
  const XML_NODE *Child = Node->FirstChild;
  if (Child == nullptr || Child != Node->LastChild || Child->Type != XML_NODE_TEXT) {
    return false;
  }
  const CHAR16 *Id = XmlGetAttribute(Node, u"ID");
  return Id != nullptr && (UINT32)ParseNumber(Id, nullptr, FALSE) == MessageNumber;
}

}  // namespace

const XML_NODE *DiagFindMessage(const XML_NODE *Document, const CHAR16 *Language, UINT32 MessageNumber) {
  const XML_NODE *Messages = XmlFindElement(XmlFirstNode(Document), Language);
  if (Messages == nullptr) {
    return nullptr;
  }
  for (const XML_NODE *Child = Messages->FirstChild; Child != nullptr; Child = Child->NextSibling) {
    if (IsMessage(Child, MessageNumber)) {
      return Child->FirstChild;
    }
  }
  return nullptr;
}


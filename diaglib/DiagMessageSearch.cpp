// The search of a message file's tree for one message.
#include "diaglib/DiagMessage.h"
#include "efiutil/Strings.h"

namespace {

// The decimal digits of Number, terminated; Digits has room for 11 characters.
VOID DecimalDigits(UINT32 Number, CHAR16 *Digits) {
  CHAR16 Reversed[10];
  UINTN Count = 0;
  do {
    Reversed[Count++] = (CHAR16)('0' + Number % 10);
    Number /= 10;
  } while (Number != 0);
  for (UINTN Index = 0; Index < Count; Index++) {
    Digits[Index] = Reversed[Count - 1 - Index];
  }
  Digits[Count] = 0;
}

// TRUE when the ID text names MessageNumber, as the number parser reads it. An ID of one
// to nine decimal digits without a leading zero (the usual form) reads as exactly what it
// spells, so its text is compared with the number's digits; any other form (leading
// zeros, hexadecimal, blanks, a sign, ten digits or more) goes through the parser.
bool IdNames(const CHAR16 *Id, UINT32 MessageNumber, const CHAR16 *Digits) {
  UINTN Length = 0;
  while (Length < 10 && Id[Length] >= '0' && Id[Length] <= '9') {
    Length++;
  }
  if (Id[Length] == 0 && Length >= 1 && Length <= 9 && (Id[0] != '0' || Length == 1)) {
    UINTN Index = 0;
    while (Index < Length && Id[Index] == Digits[Index]) {
      Index++;
    }
    return Index == Length && Digits[Length] == 0;
  }
  return (UINT32)ParseNumber(Id, nullptr, FALSE) == MessageNumber;
}

// TRUE when Node is message MessageNumber (Digits: its decimal text): an element named
// "Message" (any case) whose only child is a text node and whose "ID" attribute holds
// that number.
bool IsMessage(const XML_NODE *Node, UINT32 MessageNumber, const CHAR16 *Digits) {
  if (Node->Type != XML_NODE_ELEMENT || TextCompareNoCase(Node->Name, u"Message") != 0) {
    return false;
  }
  const XML_NODE *Child = Node->FirstChild;
  if (Child == nullptr || Child != Node->LastChild || Child->Type != XML_NODE_TEXT) {
    return false;
  }
  const CHAR16 *Id = XmlGetAttribute(Node, u"ID");
  return Id != nullptr && IdNames(Id, MessageNumber, Digits);
}

}  // namespace

const XML_NODE *DiagFindMessage(const XML_NODE *Document, const CHAR16 *Language, UINT32 MessageNumber) {
  const XML_NODE *Messages = XmlFindElement(XmlFirstNode(Document), Language);
  if (Messages == nullptr) {
    return nullptr;
  }
  CHAR16 Digits[11];
  DecimalDigits(MessageNumber, Digits);
  for (const XML_NODE *Child = Messages->FirstChild; Child != nullptr; Child = Child->NextSibling) {
    if (IsMessage(Child, MessageNumber, Digits)) {
      return Child->FirstChild;
    }
  }
  return nullptr;
}


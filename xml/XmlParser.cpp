// The XML parser: byte-to-text conversion, and one pass over the text that checks its
// structure, builds the document tree and, when asked to, repairs tags left open.
//
// The pass walks the text once from left to right with an explicit state; nothing
// recurses per nesting level. The open elements are the current node's ancestors, so the
// tree is the stack. The document takes its nodes and texts from one arena, a few pool
// blocks freed together.
#include "efiutil/Memory.h"
#include "xml/Pattern.h"
#include "xml/Xml.h"
#include "xml/XmlPool.h"

namespace {

constexpr CHAR16 kByteOrderMark = 0xFEFF;
constexpr UINT32 kLastCodePoint = 0x10FFFF;
constexpr CHAR16 kReplacementCharacter = 0xFFFD;
constexpr const CHAR16 *kVersionPattern = u"[1][.][0-9]+";
constexpr UINTN kAttributeValueMax = 511;  // characters an attribute value keeps
constexpr UINT32 kFirstAttributeCapacity = 4;
constexpr UINTN kFirstBlockSize = 16 * 1024;  // a message file's document fits in it

// ---- Character classes ----

inline bool IsXmlSpace(CHAR16 Character) {
  return Character <= 32 && (Character == 9 || Character == 10 || Character == 13 || Character == 32);
}

struct CHAR_SPAN {
  CHAR16 Low;
  CHAR16 High;
};

// Beyond ASCII (which the table below answers).
constexpr CHAR_SPAN kNameStartSpans[] = {
    {0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0x2FF},    {0x370, 0x37D},   {0x37F, 0x1FFF},
    {0x200C, 0x200D}, {0x2070, 0x218F}, {0x2C00, 0x2FEF}, {0x3001, 0xD7FF}, {0xF900, 0xFDCF},
    {0xFDF0, 0xFFFD}, {0, 0},
};

constexpr CHAR_SPAN kNameMoreSpans[] = {
    {0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040}, {0, 0},
};

constexpr UINT8 kAsciiNameStart = 1;
constexpr UINT8 kAsciiNameChar = 2;

struct ASCII_CLASSES {
  UINT8 Of[128];
};

constexpr ASCII_CLASSES MakeAsciiClasses() {
  ASCII_CLASSES Classes{};
  for (UINTN Character = 0; Character < 128; Character++) {
    bool Start = Character == ':' || Character == '_' || (Character >= 'A' && Character <= 'Z') ||
                 (Character >= 'a' && Character <= 'z');
    bool More = Character == '-' || Character == '.' || (Character >= '0' && Character <= '9');
    Classes.Of[Character] = (UINT8)((Start ? kAsciiNameStart | kAsciiNameChar : 0) | (More ? kAsciiNameChar : 0));
  }
  return Classes;
}

constexpr ASCII_CLASSES kAsciiClasses = MakeAsciiClasses();

bool InSpans(const CHAR_SPAN *Spans, CHAR16 Character) {
  for (; Spans->Low != 0; Spans++) {
    if (Character >= Spans->Low && Character <= Spans->High) {
      return true;
    }
  }
  return false;
}

inline bool IsNameStart(CHAR16 Character) {
  if (Character < 128) {
    return (kAsciiClasses.Of[Character] & kAsciiNameStart) != 0;
  }
  return InSpans(kNameStartSpans, Character);
}

inline bool IsNameChar(CHAR16 Character) {
  if (Character < 128) {
    return (kAsciiClasses.Of[Character] & kAsciiNameChar) != 0;
  }
  return InSpans(kNameStartSpans, Character) || InSpans(kNameMoreSpans, Character);
}

// The length of the name at Text, 0 when none starts there.
inline UINTN ScanName(const CHAR16 *Text) {
  if (!IsNameStart(Text[0])) {
    return 0;
  }
  UINTN Length = 1;
  while (IsNameChar(Text[Length])) {
    Length++;
  }
  return Length;
}

inline const CHAR16 *SkipSpace(const CHAR16 *Text) {
  while (IsXmlSpace(*Text)) Text++;
  return Text;
}

// TRUE when Text begins with the ASCII Keyword (in lower case), compared without regard to case.
bool StartsWithNoCase(const CHAR16 *Text, const CHAR8 *Keyword, UINTN *Length) {
  UINTN Index = 0;
  for (; Keyword[Index] != 0; Index++) {
    CHAR16 Character = Text[Index];
    if (Character >= 'A' && Character <= 'Z') Character = (CHAR16)(Character - 'A' + 'a');
    if (Character != (CHAR16)Keyword[Index]) {
      return false;
    }
  }
  *Length = Index;
  return true;
}

bool NamesEqual(const CHAR16 *A, UINTN LengthA, const CHAR16 *B, UINTN LengthB) {
  if (LengthA != LengthB) {
    return false;
  }
  for (UINTN Index = 0; Index < LengthA; Index++) {
    if (A[Index] != B[Index]) {
      return false;
    }
  }
  return true;
}

// TRUE when the terminated Name is exactly the Length characters at Text.
bool NameIs(const CHAR16 *Name, const CHAR16 *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Name[Index] != Text[Index]) {
      return false;
    }
  }
  return Name[Length] == 0;
}

// A value in apostrophes or quotation marks at Text; the same character closes it.
bool ScanQuoted(const CHAR16 *Text, const CHAR16 **Value, UINTN *ValueLength, UINTN *Length) {
  CHAR16 Quote = Text[0];
  if (Quote != '"' && Quote != '\'') {
    return false;
  }
  UINTN End = 1;
  while (Text[End] != 0 && Text[End] != Quote) {
    End++;
  }
  if (Text[End] != Quote) {
    return false;
  }
  *Value = Text + 1;
  *ValueLength = End - 1;
  *Length = End + 1;
  return true;
}

// ---- Constructs. Each Scan* reads one construct at Text (white space already skipped)
// and gives its length, or FALSE when the construct does not stand there. ----

struct XML_DECLARATION_SCAN {
  const CHAR16 *Version;
  UINTN VersionLength;
  const CHAR16 *Encoding;  // NULL when absent
  UINTN EncodingLength;
  const CHAR8 *Standalone;  // "yes", "no" or ""
};

// keyword, "=", quoted value, with optional white space around the "=".
bool ScanKeywordValue(const CHAR16 *&Cursor, const CHAR8 *Keyword, const CHAR16 **Value, UINTN *ValueLength) {
  const CHAR16 *Probe = SkipSpace(Cursor);
  UINTN Length;
  if (!StartsWithNoCase(Probe, Keyword, &Length)) {
    return false;
  }
  Probe = SkipSpace(Probe + Length);
  if (*Probe != '=') {
    return false;
  }
  Probe = SkipSpace(Probe + 1);
  if (!ScanQuoted(Probe, Value, ValueLength, &Length)) {
    return false;
  }
  Cursor = Probe + Length;
  return true;
}

bool ScanDeclaration(const CHAR16 *Text, XML_DECLARATION_SCAN *Scan, UINTN *Length) {
  UINTN KeywordLength;
  if (!StartsWithNoCase(Text, "<?xml", &KeywordLength)) {
    return false;
  }
  const CHAR16 *Cursor = Text + KeywordLength;
  if (!ScanKeywordValue(Cursor, "version", &Scan->Version, &Scan->VersionLength)) {
    return false;
  }
  Scan->Encoding = nullptr;
  Scan->EncodingLength = 0;
  ScanKeywordValue(Cursor, "encoding", &Scan->Encoding, &Scan->EncodingLength);
  Scan->Standalone = "";
  const CHAR16 *Standalone;
  UINTN StandaloneLength;
  if (ScanKeywordValue(Cursor, "standalone", &Standalone, &StandaloneLength)) {
    if (NamesEqual(Standalone, StandaloneLength, u"yes", 3)) {
      Scan->Standalone = "yes";
    } else if (NamesEqual(Standalone, StandaloneLength, u"no", 2)) {
      Scan->Standalone = "no";
    } else {
      return false;
    }
  }
  Cursor = SkipSpace(Cursor);
  if (Cursor[0] != '?' || Cursor[1] != '>') {
    return false;
  }
  *Length = (UINTN)(Cursor + 2 - Text);
  return true;
}

// The version must be "1." and digits: the pattern, matched from its first character to its end.
bool VersionIsValid(const CHAR16 *Version, UINTN Length) {
  const CHAR16 *MatchStart = nullptr;
  UINT32 MatchLength = 0;
  EFI_STATUS Status = PatternSearch(Version, kVersionPattern, FALSE, TRUE, &MatchStart, &MatchLength);
  return !EFI_ERROR(Status) && MatchStart == Version && MatchLength == Length;
}

bool ScanComment(const CHAR16 *Text, const CHAR16 **Body, UINTN *BodyLength, UINTN *Length, BOOLEAN *Ampersand) {
  if (Text[0] != '<' || Text[1] != '!' || Text[2] != '-' || Text[3] != '-') {
    return false;
  }
  const CHAR16 *Start = Text + 4;
  UINTN End = 0;
  *Ampersand = FALSE;
  for (;; End++) {
    CHAR16 Character = Start[End];
    if (Character > '-') {
      continue;  // most characters: neither the end of the text nor of the comment
    }
    if (Character == 0) {
      return false;  // a comment that never ends
    }
    if (Character == '&') {
      *Ampersand = TRUE;
    }
    if (Character == '-' && Start[End + 1] == '-' && Start[End + 2] == '>') {
      break;
    }
  }
  if (End == 0 || Start[0] == '-' || Start[End - 1] == '-') {
    return false;
  }
  *Body = Start;
  *BodyLength = End;
  *Length = 4 + End + 3;
  return true;
}

bool ScanEndTag(const CHAR16 *Text, UINTN *NameLength, UINTN *Length) {
  if (Text[0] != '<' || Text[1] != '/') {
    return false;
  }
  UINTN Name = ScanName(Text + 2);
  if (Name == 0) {
    return false;
  }
  const CHAR16 *Close = SkipSpace(Text + 2 + Name);
  if (*Close != '>') {
    return false;
  }
  *NameLength = Name;
  *Length = (UINTN)(Close + 1 - Text);
  return true;
}

// Text content: from here (not "<") to the next "</", which must exist. ContentLength is
// the content without its trailing white space; Ampersand tells whether it holds one.
bool ScanText(const CHAR16 *Text, UINTN *ContentLength, UINTN *Length, BOOLEAN *Ampersand) {
  if (Text[0] == 0 || Text[0] == '<') {
    return false;
  }
  UINTN End = 0;
  *Ampersand = FALSE;
  for (;; End++) {
    CHAR16 Character = Text[End];
    if (Character > '<') {
      continue;  // most characters: neither the end of the text nor a tag
    }
    if (Character == 0) {
      return false;
    }
    if (Character == '&') {
      *Ampersand = TRUE;
    }
    if (Character == '<' && Text[End + 1] == '/') {
      break;
    }
  }
  UINTN Content = End;
  while (Content > 0 && IsXmlSpace(Text[Content - 1])) {
    Content--;
  }
  *ContentLength = Content;
  *Length = End;
  return true;
}

// ---- The pass ----

enum XML_READ : UINT32 {
  XML_READ_OK,       // the construct was read and placed
  XML_READ_NONE,     // no construct of that kind stands there
  XML_READ_REFUSED,  // the text is not acceptable, or the pool has no room for a node
};

struct XML_PARSER {
  XML_ARENA *Arena;
  XML_NODE *Current;  // the node read last at the level where the next one goes; NULL before the first
  bool Open;          // Current is an element whose start tag was just read (no children yet)
  bool AfterText;     // Current is a text: only an end tag may follow
  BOOLEAN Repair;
};

// The innermost open element: Current while it is open, else Current's parent.
XML_NODE *InnermostOpen(const XML_PARSER &Parser) {
  if (Parser.Current == nullptr) {
    return nullptr;
  }
  return Parser.Open ? Parser.Current : Parser.Current->Parent;
}

// Places a new node: first of the document, first child of the open element, or after
// the current node (always the last one of its level); it becomes the current node.
VOID Place(XML_PARSER &Parser, XML_NODE *Node, bool Opens) {
  XML_NODE *Current = Parser.Current;
  if (Current != nullptr && Parser.Open) {
    Node->Parent = Current;
    Current->FirstChild = Node;
    Current->LastChild = Node;
  } else if (Current != nullptr) {
    Node->Parent = Current->Parent;
    Node->PrevSibling = Current;
    Current->NextSibling = Node;
    if (Current->Parent != nullptr) {
      Current->Parent->LastChild = Node;
    }
  }
  Parser.Current = Node;
  Parser.Open = Opens;
  Parser.AfterText = false;
}

// Takes an element that was never closed out of its parent, with everything in it. It is
// its parent's last child, as nothing follows an open element at its level.
VOID DropUnclosed(XML_NODE *Element) {
  XML_NODE *Parent = Element->Parent;
  Parent->LastChild = Element->PrevSibling;
  if (Element->PrevSibling != nullptr) {
    Element->PrevSibling->NextSibling = nullptr;
  } else {
    Parent->FirstChild = nullptr;
  }
}

XML_READ ReadDeclaration(XML_PARSER &Parser, const CHAR16 *Text, UINTN *Length) {
  XML_DECLARATION_SCAN Scan;
  if (!ScanDeclaration(Text, &Scan, Length)) {
    return XML_READ_NONE;
  }
  XML_NODE *Node = XmlArenaNode(Parser.Arena, XML_NODE_DECLARATION, Scan.Version, Scan.VersionLength, FALSE);
  if (Node == nullptr || !VersionIsValid(Node->Name, Scan.VersionLength)) {
    return XML_READ_REFUSED;
  }
  if (Scan.Encoding != nullptr) {
    Node->Encoding = XmlArenaText(Parser.Arena, Scan.Encoding, Scan.EncodingLength, FALSE);
    if (Node->Encoding == nullptr) {
      return XML_READ_REFUSED;
    }
  }
  for (UINTN Index = 0; Scan.Standalone[Index] != 0; Index++) {
    Node->Standalone[Index] = (CHAR16)Scan.Standalone[Index];
  }
  Place(Parser, Node, false);
  return XML_READ_OK;
}

XML_READ ReadComment(XML_PARSER &Parser, const CHAR16 *Text, UINTN *Length) {
  const CHAR16 *Body;
  UINTN BodyLength;
  BOOLEAN Ampersand;
  if (!ScanComment(Text, &Body, &BodyLength, Length, &Ampersand)) {
    return XML_READ_NONE;
  }
  XML_NODE *Node = XmlArenaNode(Parser.Arena, XML_NODE_COMMENT, Body, BodyLength, Ampersand);
  if (Node == nullptr) {
    return XML_READ_REFUSED;
  }
  Place(Parser, Node, false);
  return XML_READ_OK;
}

// One attribute of Element: a value keeps at most 511 characters and has its entities
// decoded; a name the element has already keeps its place and takes the new value.
bool AddAttribute(XML_ARENA *Arena, XML_NODE *Element, UINT32 *Capacity, const CHAR16 *Name, UINTN NameLength,
                  const CHAR16 *Value, UINTN ValueLength) {
  CHAR16 *ValueCopy =
      XmlArenaText(Arena, Value, ValueLength < kAttributeValueMax ? ValueLength : kAttributeValueMax, TRUE);
  if (ValueCopy == nullptr) {
    return false;
  }
  for (UINT32 Index = 0; Index < Element->AttributeCount; Index++) {
    if (NameIs(Element->Attributes[Index].Name, Name, NameLength)) {
      Element->Attributes[Index].Value = ValueCopy;
      return true;
    }
  }
  CHAR16 *NameCopy = XmlArenaText(Arena, Name, NameLength, FALSE);
  if (NameCopy == nullptr) {
    return false;
  }
  if (Element->AttributeCount == *Capacity) {
    UINT32 Grown = *Capacity == 0 ? kFirstAttributeCapacity : *Capacity * 2;
    XML_ATTRIBUTE *Array = (XML_ATTRIBUTE *)XmlArenaAllocate(Arena, Grown * sizeof(XML_ATTRIBUTE));
    if (Array == nullptr) {
      return false;
    }
    if (Element->AttributeCount != 0) {
      MemCopy(Array, Element->Attributes, Element->AttributeCount * sizeof(XML_ATTRIBUTE));
    }
    Element->Attributes = Array;
    *Capacity = Grown;
  }
  Element->Attributes[Element->AttributeCount++] = {NameCopy, ValueCopy};
  return true;
}

// The element next to where the next node goes (the open parent, or the node before it at
// its level, or past a comment or declaration the one before that) when its name is the
// Length characters at Name; NULL otherwise. A new element takes that element's name text
// instead of a copy: names repeat, and the texts of a parsed document are only ever read.
const XML_NODE *SameNameNear(const XML_PARSER &Parser, const CHAR16 *Name, UINTN Length) {
  const XML_NODE *Near = Parser.Current;
  if (Near != nullptr && Near->Type != XML_NODE_ELEMENT && !Parser.Open) {
    Near = Near->PrevSibling;
  }
  if (Near == nullptr || Near->Type != XML_NODE_ELEMENT || !NameIs(Near->Name, Name, Length)) {
    return nullptr;
  }
  return Near;
}

// A start tag ("<" already seen): "<", a name, attributes, then ">" or "/>".
XML_READ ReadStartTag(XML_PARSER &Parser, const CHAR16 *Text, UINTN *Length) {
  UINTN Name = ScanName(Text + 1);
  if (Name == 0) {
    return XML_READ_NONE;
  }
  XML_NODE *Element;
  const XML_NODE *Same = SameNameNear(Parser, Text + 1, Name);
  if (Same != nullptr) {
    Element = XmlArenaRecord(Parser.Arena, XML_NODE_ELEMENT, 0);
    if (Element != nullptr) {
      Element->Name = Same->Name;
    }
  } else {
    Element = XmlArenaNode(Parser.Arena, XML_NODE_ELEMENT, Text + 1, Name, FALSE);
  }
  if (Element == nullptr) {
    return XML_READ_REFUSED;
  }
  const CHAR16 *Cursor = Text + 1 + Name;
  if (*Cursor == '>') {
    *Length = Name + 2;  // most start tags: a name alone
    Place(Parser, Element, true);
    return XML_READ_OK;
  }
  UINT32 Capacity = 0;
  for (;;) {
    const CHAR16 *Probe = SkipSpace(Cursor);
    if (Probe[0] == '>' || (Probe[0] == '/' && Probe[1] == '>')) {
      bool Empty = Probe[0] == '/';
      *Length = (UINTN)(Probe + (Empty ? 2 : 1) - Text);
      Place(Parser, Element, !Empty);
      return XML_READ_OK;
    }
    UINTN AttributeName = ScanName(Probe);
    if (AttributeName == 0) {
      return XML_READ_REFUSED;
    }
    const CHAR16 *Equals = SkipSpace(Probe + AttributeName);
    if (*Equals != '=') {
      return XML_READ_REFUSED;
    }
    const CHAR16 *Value;
    UINTN ValueLength;
    UINTN QuotedLength;
    const CHAR16 *Quoted = SkipSpace(Equals + 1);
    if (!ScanQuoted(Quoted, &Value, &ValueLength, &QuotedLength) ||
        !AddAttribute(Parser.Arena, Element, &Capacity, Probe, AttributeName, Value, ValueLength)) {
      return XML_READ_REFUSED;
    }
    Cursor = Quoted + QuotedLength;
  }
}

// An end tag closes the innermost open element of its name. Elements inside that one
// were never closed: refused without repair; with repair they vanish with their content.
XML_READ ReadEndTag(XML_PARSER &Parser, const CHAR16 *Text, UINTN *Length) {
  XML_NODE *Closes = InnermostOpen(Parser);
  if (Closes != nullptr) {
    // Most end tags close the innermost open element: its name, read in one pass.
    const CHAR16 *Name = Closes->Name;
    const CHAR16 *Cursor = Text + 2;
    while (*Name != 0 && *Name == *Cursor) {
      Name++;
      Cursor++;
    }
    if (*Name == 0 && !IsNameChar(*Cursor)) {
      Cursor = SkipSpace(Cursor);
      if (*Cursor == '>') {
        *Length = (UINTN)(Cursor + 1 - Text);
        Parser.Current = Closes;
        Parser.Open = false;
        Parser.AfterText = false;
        return XML_READ_OK;
      }
    }
  }
  UINTN NameLength;
  if (!ScanEndTag(Text, &NameLength, Length)) {
    return XML_READ_NONE;
  }
  XML_NODE *Unclosed = nullptr;  // the outermost element inside it that was never closed
  while (Closes != nullptr && !NameIs(Closes->Name, Text + 2, NameLength)) {
    Unclosed = Closes;
    Closes = Closes->Parent;
  }
  if (Closes == nullptr || (Unclosed != nullptr && !Parser.Repair)) {
    return XML_READ_REFUSED;
  }
  if (Unclosed != nullptr) {
    DropUnclosed(Unclosed);
  }
  Parser.Current = Closes;
  Parser.Open = false;
  Parser.AfterText = false;
  return XML_READ_OK;
}

// Text: only as the first content of an element that was just opened.
XML_READ ReadText(XML_PARSER &Parser, const CHAR16 *Text, UINTN *Length) {
  UINTN ContentLength;
  BOOLEAN Ampersand;
  if (!Parser.Open || !ScanText(Text, &ContentLength, Length, &Ampersand)) {
    return XML_READ_NONE;
  }
  XML_NODE *Node = XmlArenaNode(Parser.Arena, XML_NODE_TEXT, Text, ContentLength, Ampersand);
  if (Node == nullptr) {
    return XML_READ_REFUSED;
  }
  Place(Parser, Node, false);
  Parser.AfterText = true;
  return XML_READ_OK;
}

// At the end of the text: elements still open are refused without repair; with repair
// everything inside the outermost of them vanishes and that one is closed.
bool Finish(XML_PARSER &Parser) {
  XML_NODE *Innermost = InnermostOpen(Parser);
  if (Innermost != nullptr) {
    if (!Parser.Repair) {
      return false;
    }
    XML_NODE *Outermost = Innermost;
    while (Outermost->Parent != nullptr) {
      Outermost = Outermost->Parent;
    }
    if (Outermost != Innermost) {
      DropUnclosed(Outermost->LastChild);
    }
    Parser.Current = Outermost;
    Parser.Open = false;
  }
  return Parser.Current != nullptr && Parser.Current->Parent == nullptr;
}

// The construct that can stand at Text, told by its first two characters (declaration
// "<?", comment "<!", end tag "</", start tag "<" and a name, text anything but "<");
// after text only an end tag.
XML_READ ReadConstruct(XML_PARSER &Parser, const CHAR16 *Text, UINTN *Length) {
  if (Text[0] != '<') {
    return Parser.AfterText ? XML_READ_NONE : ReadText(Parser, Text, Length);
  }
  if (Text[1] == '/') {
    return ReadEndTag(Parser, Text, Length);
  }
  if (Parser.AfterText) {
    return XML_READ_NONE;
  }
  if (Text[1] == '?') {
    return ReadDeclaration(Parser, Text, Length);
  }
  if (Text[1] == '!') {
    return ReadComment(Parser, Text, Length);
  }
  return ReadStartTag(Parser, Text, Length);
}

bool Parse(XML_PARSER &Parser, const CHAR16 *Text) {
  const CHAR16 *Cursor = Text[0] == kByteOrderMark ? Text + 1 : Text;
  for (;;) {
    Cursor = SkipSpace(Cursor);
    if (*Cursor == 0) {
      return Finish(Parser);
    }
    UINTN Length = 0;
    if (ReadConstruct(Parser, Cursor, &Length) != XML_READ_OK) {
      return false;
    }
    Cursor += Length;
  }
}

}  // namespace

EFI_STATUS _XmlLoadString(const CHAR16 *Text, XML_NODE **Document, BOOLEAN Repair) {
  if (Document == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Document = nullptr;
  if (Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  XML_PARSER Parser = {};
  Parser.Arena = XmlArenaCreate(kFirstBlockSize);
  if (Parser.Arena == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Parser.Repair = Repair;
  if (!Parse(Parser, Text)) {
    XmlArenaFree(Parser.Arena);
    return EFI_UNSUPPORTED;
  }
  *Document = XmlFirstNode(Parser.Current);
  return EFI_SUCCESS;
}

namespace {

constexpr UINTN kBlockBytes = 16;  // converted a block at a time

// TRUE when the kBlockBytes bytes at Bytes hold no zero byte.
bool BlockHasNoZero(const UINT8 *Bytes) {
  UINT64 Halves[2];
  __builtin_memcpy(Halves, Bytes, sizeof(Halves));
  constexpr UINT64 kOnes = 0x0101010101010101ull;
  constexpr UINT64 kHighs = 0x8080808080808080ull;
  UINT64 Zeros = ((Halves[0] - kOnes) & ~Halves[0]) | ((Halves[1] - kOnes) & ~Halves[1]);
  return (Zeros & kHighs) == 0;
}

// TRUE when the kBlockBytes bytes at Bytes are all ASCII.
bool BlockIsAscii(const UINT8 *Bytes) {
  UINT64 Halves[2];
  __builtin_memcpy(Halves, Bytes, sizeof(Halves));
  return ((Halves[0] | Halves[1]) & 0x8080808080808080ull) == 0;
}

// The kBlockBytes bytes at From as characters of the same values (a loop of fixed length,
// which a compiler may turn into a few wide moves).
VOID WidenBlock(CHAR16 *To, const UINT8 *From) {
  UINT8 Block[kBlockBytes];
  CHAR16 Wide[kBlockBytes];
  __builtin_memcpy(Block, From, sizeof(Block));
  for (UINTN Index = 0; Index < kBlockBytes; Index++) {
    Wide[Index] = Block[Index];
  }
  __builtin_memcpy(To, Wide, sizeof(Wide));
}

}  // namespace

EFI_STATUS FileData2XmlDocString(UINTN Size, const VOID *Data, CHAR16 **Text) {
  if (Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Text = nullptr;
  if (Data == nullptr && Size != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Bytes = (const UINT8 *)Data;
  UINTN Units;  // the most characters the text can have
  UINTN Skip;
  enum { FROM_UTF16, FROM_UTF8, FROM_BYTES } Kind;
  if (Size >= 2 && Bytes[0] == 0xFF && Bytes[1] == 0xFE) {
    Kind = FROM_UTF16;
    Skip = 2;
    Units = (Size - 2) / 2;
  } else if (Size >= 3 && Bytes[0] == 0xEF && Bytes[1] == 0xBB && Bytes[2] == 0xBF) {
    Kind = FROM_UTF8;
    Skip = 3;
    Units = Size - 3;
  } else {
    Kind = FROM_BYTES;
    Skip = 0;
    Units = Size;
  }
  if (Units >= ~(UINTN)0 / sizeof(CHAR16)) {
    return EFI_OUT_OF_RESOURCES;  // no text of that size fits in the address space
  }
  VOID *Block;
  EFI_STATUS Status = XmlPoolAllocate((Units + 1) * sizeof(CHAR16), FALSE, &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 *Out = (CHAR16 *)Block;
  UINTN Written = 0;
  if (Kind == FROM_UTF16) {
    for (; Written < Units; Written++) {
      Out[Written] = (CHAR16)(Bytes[Skip + 2 * Written] | (Bytes[Skip + 2 * Written + 1] << 8));
    }
  } else if (Kind == FROM_BYTES) {
    // A block at a time while none of its bytes is zero.
    while (Units - Written >= kBlockBytes && BlockHasNoZero(Bytes + Written)) {
      WidenBlock(Out + Written, Bytes + Written);
      Written += kBlockBytes;
    }
    for (; Written < Units && Bytes[Written] != 0; Written++) {
      Out[Written] = Bytes[Written];
    }
  } else {
    UINTN Index = Skip;
    while (Index < Size) {
      UINT8 Lead = Bytes[Index];
      if (Lead < 0x80) {
        // ASCII, most of a message file: a block at a time while it all is.
        while (Size - Index >= kBlockBytes && BlockIsAscii(Bytes + Index)) {
          WidenBlock(Out + Written, Bytes + Index);
          Index += kBlockBytes;
          Written += kBlockBytes;
        }
        if (Index < Size && Bytes[Index] < 0x80) {
          Out[Written++] = Bytes[Index++];
        }
        continue;
      }
      UINTN Count;
      UINT32 Value;
      if (Lead < 0x80) {
        Count = 1, Value = Lead;
      } else if ((Lead & 0xE0) == 0xC0) {
        Count = 2, Value = Lead & 0x1F;
      } else if ((Lead & 0xF0) == 0xE0) {
        Count = 3, Value = Lead & 0x0F;
      } else if ((Lead & 0xF8) == 0xF0) {
        Count = 4, Value = Lead & 0x07;
      } else if ((Lead & 0xFC) == 0xF8) {
        Count = 5, Value = Lead & 0x03;
      } else if ((Lead & 0xFE) == 0xFC) {
        Count = 6, Value = Lead & 0x01;
      } else {
        break;
      }
      if (Count > Size - Index) {
        break;  // the sequence would run past the end of the data
      }
      bool Valid = true;
      for (UINTN More = 1; More < Count; More++) {
        UINT8 Continuation = Bytes[Index + More];
        if ((Continuation & 0xC0) != 0x80) {
          Valid = false;
          break;
        }
        Value = (Value << 6) | (Continuation & 0x3F);
      }
      if (!Valid) {
        break;
      }
      if (Value < 0x10000) {
        Out[Written++] = (CHAR16)Value;
      } else if (Value <= kLastCodePoint) {
        // Beyond the 16-bit plane: a surrogate pair. A sequence that long has at least
        // four bytes, so the pair fits in the room counted for them.
        Value -= 0x10000;
        Out[Written++] = (CHAR16)(0xD800 | (Value >> 10));
        Out[Written++] = (CHAR16)(0xDC00 | (Value & 0x3FF));
      } else {
        Out[Written++] = kReplacementCharacter;  // no character has that value
      }
      Index += Count;
    }
  }
  Out[Written] = 0;
  *Text = Out;
  return EFI_SUCCESS;
}

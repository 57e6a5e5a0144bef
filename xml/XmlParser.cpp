// The XML parser: byte-to-text conversion, the structure check (with repair of tags
// left open) and the building of the document tree.
//
// Both passes walk the text once from left to right with an explicit state; nothing
// recurses per nesting level. The structure check keeps its open elements on a stack
// of pool chunks.
#include "efiutil/Strings.h"
#include "xml/Pattern.h"
#include "xml/Xml.h"
#include "xml/XmlPool.h"

namespace {

constexpr CHAR16 kByteOrderMark = 0xFEFF;
constexpr UINT32 kLastCodePoint = 0x10FFFF;
constexpr CHAR16 kReplacementCharacter = 0xFFFD;
constexpr const CHAR16 *kVersionPattern = u"[1][.][0-9]+";

// ---- Character classes ----

bool IsXmlSpace(CHAR16 Character) { return Character == 9 || Character == 10 || Character == 13 || Character == 32; }

struct CHAR_SPAN {
  CHAR16 Low;
  CHAR16 High;
};

constexpr CHAR_SPAN kNameStartSpans[] = {
    {':', ':'},       {'_', '_'},       {'A', 'Z'},       {'a', 'z'},       {0xC0, 0xD6},     {0xD8, 0xF6},
    {0xF8, 0x2FF},    {0x370, 0x37D},   {0x37F, 0x1FFF},  {0x200C, 0x200D}, {0x2070, 0x218F}, {0x2C00, 0x2FEF},
    {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0, 0},
};

constexpr CHAR_SPAN kNameMoreSpans[] = {
    {'-', '-'}, {'.', '.'}, {'0', '9'}, {0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040}, {0, 0},
};

bool InSpans(const CHAR_SPAN *Spans, CHAR16 Character) {
  for (; Spans->Low != 0; Spans++) {
    if (Character >= Spans->Low && Character <= Spans->High) {
      return true;
    }
  }
  return false;
}

bool IsNameStart(CHAR16 Character) { return InSpans(kNameStartSpans, Character); }
bool IsNameChar(CHAR16 Character) { return IsNameStart(Character) || InSpans(kNameMoreSpans, Character); }

// The length of the name at Text, 0 when none starts there.
UINTN ScanName(const CHAR16 *Text) {
  if (!IsNameStart(Text[0])) {
    return 0;
  }
  UINTN Length = 1;
  while (IsNameChar(Text[Length])) {
    Length++;
  }
  return Length;
}

const CHAR16 *SkipSpace(const CHAR16 *Text) {
  while (IsXmlSpace(*Text)) Text++;
  return Text;
}

// TRUE when Text begins with the ASCII Keyword, compared without regard to case.
bool StartsWithNoCase(const CHAR16 *Text, const CHAR16 *Keyword, UINTN *Length) {
  UINTN Index = 0;
  for (; Keyword[Index] != 0; Index++) {
    CHAR16 A = Text[Index];
    CHAR16 B = Keyword[Index];
    if (A >= 'A' && A <= 'Z') A = (CHAR16)(A - 'A' + 'a');
    if (B >= 'A' && B <= 'Z') B = (CHAR16)(B - 'A' + 'a');
    if (A != B) {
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

// Ends the text at Position for a moment, restoring the character on destruction. The
// parser works on its own copy of the text, so the pieces it hands on (names, values)
// can be terminated in place.
class SCOPED_TERMINATOR {
 public:
  explicit SCOPED_TERMINATOR(CHAR16 *Position) : Position_(Position), Saved_(*Position) { *Position = 0; }
  ~SCOPED_TERMINATOR() { *Position_ = Saved_; }
  SCOPED_TERMINATOR(const SCOPED_TERMINATOR &) = delete;
  SCOPED_TERMINATOR &operator=(const SCOPED_TERMINATOR &) = delete;

 private:
  CHAR16 *Position_;
  CHAR16 Saved_;
};

// A value in apostrophes or quotation marks at Text; the same character closes it.
bool ScanQuoted(CHAR16 *Text, CHAR16 **Value, UINTN *ValueLength, UINTN *Length) {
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
  CHAR16 *Version;
  UINTN VersionLength;
  CHAR16 *Encoding;  // NULL when absent
  UINTN EncodingLength;
  const CHAR16 *Standalone;  // "yes", "no" or ""
};

// keyword, "=", quoted value, with optional white space around the "=".
bool ScanKeywordValue(CHAR16 *&Cursor, const CHAR16 *Keyword, CHAR16 **Value, UINTN *ValueLength) {
  CHAR16 *Probe = (CHAR16 *)SkipSpace(Cursor);
  UINTN Length;
  if (!StartsWithNoCase(Probe, Keyword, &Length)) {
    return false;
  }
  Probe = (CHAR16 *)SkipSpace(Probe + Length);
  if (*Probe != '=') {
    return false;
  }
  Probe = (CHAR16 *)SkipSpace(Probe + 1);
  if (!ScanQuoted(Probe, Value, ValueLength, &Length)) {
    return false;
  }
  Cursor = Probe + Length;
  return true;
}

bool VersionIsValid(CHAR16 *Version, UINTN Length) {
  SCOPED_TERMINATOR End(Version + Length);
  const CHAR16 *MatchStart = nullptr;
  UINT32 MatchLength = 0;
  EFI_STATUS Status = PatternSearch(Version, kVersionPattern, FALSE, TRUE, &MatchStart, &MatchLength);
  return !EFI_ERROR(Status) && MatchStart == Version && MatchLength == Length;
}

bool ScanDeclaration(CHAR16 *Text, XML_DECLARATION_SCAN *Scan, UINTN *Length) {
  UINTN KeywordLength;
  if (!StartsWithNoCase(Text, u"<?xml", &KeywordLength)) {
    return false;
  }
  CHAR16 *Cursor = Text + KeywordLength;
  if (!ScanKeywordValue(Cursor, u"version", &Scan->Version, &Scan->VersionLength) ||
      !VersionIsValid(Scan->Version, Scan->VersionLength)) {
    return false;
  }
  Scan->Encoding = nullptr;
  Scan->EncodingLength = 0;
  ScanKeywordValue(Cursor, u"encoding", &Scan->Encoding, &Scan->EncodingLength);
  Scan->Standalone = u"";
  CHAR16 *Standalone;
  UINTN StandaloneLength;
  if (ScanKeywordValue(Cursor, u"standalone", &Standalone, &StandaloneLength)) {
    if (NamesEqual(Standalone, StandaloneLength, u"yes", 3)) {
      Scan->Standalone = u"yes";
    } else if (NamesEqual(Standalone, StandaloneLength, u"no", 2)) {
      Scan->Standalone = u"no";
    } else {
      return false;
    }
  }
  Cursor = (CHAR16 *)SkipSpace(Cursor);
  if (Cursor[0] != '?' || Cursor[1] != '>') {
    return false;
  }
  *Length = (UINTN)(Cursor + 2 - Text);
  return true;
}

bool ScanComment(CHAR16 *Text, CHAR16 **Body, UINTN *BodyLength, UINTN *Length) {
  if (Text[0] != '<' || Text[1] != '!' || Text[2] != '-' || Text[3] != '-') {
    return false;
  }
  CHAR16 *Start = Text + 4;
  UINTN End = 0;
  for (;; End++) {
    if (Start[End] == 0) {
      return false;  // a comment that never ends
    }
    if (Start[End] == '-' && Start[End + 1] == '-' && Start[End + 2] == '>') {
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

// A start tag. With Build, the element is made with its attributes; a pool failure
// leaves the construct unread (FALSE) and frees what was made.
bool ScanStartTag(CHAR16 *Text, UINTN *NameLength, BOOLEAN *Empty, UINTN *Length, XML_NODE **Build) {
  if (Text[0] != '<') {
    return false;
  }
  UINTN Name = ScanName(Text + 1);
  if (Name == 0) {
    return false;
  }
  XML_NODE *Element = nullptr;
  if (Build != nullptr) {
    *Build = nullptr;
    SCOPED_TERMINATOR End(Text + 1 + Name);
    if (EFI_ERROR(XmlNewElement(Text + 1, &Element))) {
      return false;
    }
  }
  CHAR16 *Cursor = Text + 1 + Name;
  for (;;) {
    CHAR16 *Probe = (CHAR16 *)SkipSpace(Cursor);
    if (Probe[0] == '>' || (Probe[0] == '/' && Probe[1] == '>')) {
      *Empty = Probe[0] == '/';
      *NameLength = Name;
      *Length = (UINTN)(Probe + (*Empty ? 2 : 1) - Text);
      if (Build != nullptr) {
        *Build = Element;
      }
      return true;
    }
    UINTN AttributeName = ScanName(Probe);
    if (AttributeName == 0) {
      break;
    }
    CHAR16 *Equals = (CHAR16 *)SkipSpace(Probe + AttributeName);
    if (*Equals != '=') {
      break;
    }
    CHAR16 *Value;
    UINTN ValueLength;
    UINTN QuotedLength;
    CHAR16 *Quoted = (CHAR16 *)SkipSpace(Equals + 1);
    if (!ScanQuoted(Quoted, &Value, &ValueLength, &QuotedLength)) {
      break;
    }
    if (Element != nullptr) {
      SCOPED_TERMINATOR NameEnd(Probe + AttributeName);
      SCOPED_TERMINATOR ValueEnd(Value + ValueLength);
      if (EFI_ERROR(XmlSetAttribute(Element, Probe, u"%s", Value))) {
        break;
      }
    }
    Cursor = Quoted + QuotedLength;
  }
  XmlFree(Element);
  return false;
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

// Text content: from here (not "<") to the next "</", which must exist. TextLength is the
// content without its trailing white space.
bool ScanText(const CHAR16 *Text, UINTN *ContentLength, UINTN *Length) {
  if (Text[0] == 0 || Text[0] == '<') {
    return false;
  }
  UINTN End = 0;
  for (;; End++) {
    if (Text[End] == 0) {
      return false;
    }
    if (Text[End] == '<' && Text[End + 1] == '/') {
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

// ---- The structure check's stacks: chunks of pool memory ----

struct XML_STACK_ENTRY {
  UINTN Start;  // open elements: where the start tag begins; blank ranges: the first position
  UINTN Value;  // open elements: the name's length; blank ranges: the end position
};

constexpr UINTN kStackChunkEntries = 128;

struct XML_STACK_CHUNK {
  XML_STACK_CHUNK *Below;
  UINTN Count;
  XML_STACK_ENTRY Entries[kStackChunkEntries];
};

struct XML_STACK {
  XML_STACK_CHUNK *Top;
  XML_STACK_CHUNK *Spare;  // one emptied chunk kept for the next push
  UINTN Depth;
};

EFI_STATUS StackPush(XML_STACK *Stack, UINTN Start, UINTN Value) {
  if (Stack->Top == nullptr || Stack->Top->Count == kStackChunkEntries) {
    XML_STACK_CHUNK *Chunk = Stack->Spare;
    Stack->Spare = nullptr;
    if (Chunk == nullptr) {
      VOID *Block;
      EFI_STATUS Status = XmlPoolAllocate(sizeof(XML_STACK_CHUNK), FALSE, &Block);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Chunk = (XML_STACK_CHUNK *)Block;
    }
    Chunk->Below = Stack->Top;
    Chunk->Count = 0;
    Stack->Top = Chunk;
  }
  Stack->Top->Entries[Stack->Top->Count++] = {Start, Value};
  Stack->Depth++;
  return EFI_SUCCESS;
}

XML_STACK_ENTRY *StackTop(XML_STACK *Stack) {
  return Stack->Top == nullptr ? nullptr : &Stack->Top->Entries[Stack->Top->Count - 1];
}

VOID StackPop(XML_STACK *Stack) {
  XML_STACK_CHUNK *Chunk = Stack->Top;
  Chunk->Count--;
  Stack->Depth--;
  if (Chunk->Count == 0) {
    Stack->Top = Chunk->Below;
    XmlPoolFree(Stack->Spare);
    Stack->Spare = Chunk;
  }
}

VOID StackFree(XML_STACK *Stack) {
  while (Stack->Top != nullptr) {
    XML_STACK_CHUNK *Below = Stack->Top->Below;
    XmlPoolFree(Stack->Top);
    Stack->Top = Below;
  }
  XmlPoolFree(Stack->Spare);
  Stack->Spare = nullptr;
  Stack->Depth = 0;
}

// The entry Index places below the top (0 is the top).
XML_STACK_ENTRY *StackAt(XML_STACK *Stack, UINTN Index) {
  for (XML_STACK_CHUNK *Chunk = Stack->Top; Chunk != nullptr; Chunk = Chunk->Below) {
    if (Index < Chunk->Count) {
      return &Chunk->Entries[Chunk->Count - 1 - Index];
    }
    Index -= Chunk->Count;
  }
  return nullptr;
}

// Records that [Start, End) becomes white space. Ranges recorded earlier that begin at or
// after Start lie inside the new one and are dropped, so the ranges stay disjoint and
// every character is blanked once.
EFI_STATUS AddBlankRange(XML_STACK *Blanks, UINTN Start, UINTN End) {
  while (Blanks->Top != nullptr && StackTop(Blanks)->Start >= Start) {
    StackPop(Blanks);
  }
  return StackPush(Blanks, Start, End);
}

enum XML_PREVIOUS : UINT32 {
  XML_PREVIOUS_NONE,        // nothing read yet
  XML_PREVIOUS_OTHER,       // a declaration, a comment, an empty element or an end tag
  XML_PREVIOUS_START_TAG,   // a start tag that is not empty
  XML_PREVIOUS_TEXT,        // text content
};

CHAR16 *SkipByteOrderMark(CHAR16 *Text) { return Text[0] == kByteOrderMark ? Text + 1 : Text; }

// Pass 1: decides whether *Copy is acceptable and, with Repair, mends it. *Copy may be
// replaced by a longer pool block when a closing tag is appended.
EFI_STATUS CheckStructure(CHAR16 **Copy, BOOLEAN Repair) {
  CHAR16 *Text = *Copy;
  XML_STACK Open = {};
  XML_STACK Blanks = {};
  EFI_STATUS Status = EFI_SUCCESS;
  XML_PREVIOUS Previous = XML_PREVIOUS_NONE;
  CHAR16 *Cursor = SkipByteOrderMark(Text);

  for (;;) {
    Cursor = (CHAR16 *)SkipSpace(Cursor);
    if (*Cursor == 0) {
      break;
    }
    UINTN Length;
    UINTN NameLength;
    if (Previous != XML_PREVIOUS_TEXT) {
      XML_DECLARATION_SCAN Declaration;
      CHAR16 *Body;
      UINTN BodyLength;
      BOOLEAN Empty;
      if (ScanDeclaration(Cursor, &Declaration, &Length) || ScanComment(Cursor, &Body, &BodyLength, &Length)) {
        Previous = XML_PREVIOUS_OTHER;
        Cursor += Length;
        continue;
      }
      if (ScanStartTag(Cursor, &NameLength, &Empty, &Length, nullptr)) {
        if (!Empty) {
          Status = StackPush(&Open, (UINTN)(Cursor - Text), NameLength);
          if (EFI_ERROR(Status)) {
            break;
          }
        }
        Previous = Empty ? XML_PREVIOUS_OTHER : XML_PREVIOUS_START_TAG;
        Cursor += Length;
        continue;
      }
    }
    if (ScanEndTag(Cursor, &NameLength, &Length)) {
      // The innermost open element of that name.
      UINTN Index = 0;
      bool Found = false;
      for (XML_STACK_CHUNK *Chunk = Open.Top; Chunk != nullptr && !Found; Chunk = Chunk->Below) {
        for (UINTN Slot = Chunk->Count; Slot-- > 0;) {
          const XML_STACK_ENTRY &Entry = Chunk->Entries[Slot];
          if (NamesEqual(Text + Entry.Start + 1, Entry.Value, Cursor + 2, NameLength)) {
            Found = true;
            break;
          }
          Index++;
        }
      }
      if (!Found || (Index > 0 && !Repair)) {
        Status = EFI_UNSUPPORTED;
        break;
      }
      if (Index > 0) {
        // Elements inside the one found were never closed: they vanish with their content.
        UINTN Outermost = StackAt(&Open, Index - 1)->Start;
        for (UINTN Pop = 0; Pop < Index; Pop++) {
          StackPop(&Open);
        }
        Status = AddBlankRange(&Blanks, Outermost, (UINTN)(Cursor - Text));
        if (EFI_ERROR(Status)) {
          break;
        }
      }
      StackPop(&Open);
      Previous = XML_PREVIOUS_OTHER;
      Cursor += Length;
      continue;
    }
    UINTN ContentLength;
    if (Previous == XML_PREVIOUS_START_TAG && ScanText(Cursor, &ContentLength, &Length)) {
      Previous = XML_PREVIOUS_TEXT;
      Cursor += Length;
      continue;
    }
    Status = EFI_UNSUPPORTED;
    break;
  }

  UINTN TextEnd = (UINTN)(Cursor - Text);
  CHAR16 *Closed = nullptr;
  if (!EFI_ERROR(Status) && Open.Depth > 0) {
    if (!Repair) {
      Status = EFI_UNSUPPORTED;
    } else {
      // Everything from the second-outermost open element on vanishes, and the
      // outermost one is closed at the end.
      if (Open.Depth > 1) {
        Status = AddBlankRange(&Blanks, StackAt(&Open, Open.Depth - 2)->Start, TextEnd);
      }
      XML_STACK_ENTRY *Outermost = StackAt(&Open, Open.Depth - 1);
      UINTN NameLength = Outermost->Value;
      VOID *Block = nullptr;
      if (!EFI_ERROR(Status)) {
        Status = XmlPoolAllocate((TextEnd + NameLength + 5) * sizeof(CHAR16), FALSE, &Block);
      }
      if (!EFI_ERROR(Status)) {
        Closed = (CHAR16 *)Block;
        MemCopy(Closed, Text, TextEnd * sizeof(CHAR16));
        UINTN Write = TextEnd;
        Closed[Write++] = ' ';
        Closed[Write++] = '<';
        Closed[Write++] = '/';
        for (UINTN Index = 0; Index < NameLength; Index++) {
          Closed[Write++] = Text[Outermost->Start + 1 + Index];
        }
        Closed[Write++] = '>';
        Closed[Write] = 0;
      }
    }
  }
  if (!EFI_ERROR(Status)) {
    if (Closed != nullptr) {
      XmlPoolFree(Text);
      Text = Closed;
      *Copy = Closed;
    }
    for (XML_STACK_CHUNK *Chunk = Blanks.Top; Chunk != nullptr; Chunk = Chunk->Below) {
      for (UINTN Index = 0; Index < Chunk->Count; Index++) {
        for (UINTN Position = Chunk->Entries[Index].Start; Position < Chunk->Entries[Index].Value; Position++) {
          Text[Position] = ' ';
        }
      }
    }
  }
  StackFree(&Open);
  StackFree(&Blanks);
  return Status;
}

// Places a new node: first of the document, first child of an open element, or after
// the current node.
VOID PlaceNode(XML_NODE *Node, XML_NODE *Current, bool Open) {
  if (Current == nullptr) {
    return;
  }
  XmlInsertNode(Node, Current, Open ? XML_INSERT_FIRST_CHILD : XML_INSERT_AFTER);
}

EFI_STATUS MakeDeclaration(const XML_DECLARATION_SCAN *Scan, XML_NODE **Node) {
  *Node = nullptr;
  XML_NODE *New;
  EFI_STATUS Status;
  {
    SCOPED_TERMINATOR End(Scan->Version + Scan->VersionLength);
    Status = XmlNewNode(XML_NODE_DECLARATION, Scan->Version, &New);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Scan->Encoding != nullptr) {
    VOID *Block;
    Status = XmlPoolAllocate((Scan->EncodingLength + 1) * sizeof(CHAR16), FALSE, &Block);
    if (EFI_ERROR(Status)) {
      XmlFree(New);
      return Status;
    }
    New->Encoding = (CHAR16 *)Block;
    MemCopy(New->Encoding, Scan->Encoding, Scan->EncodingLength * sizeof(CHAR16));
    New->Encoding[Scan->EncodingLength] = 0;
  }
  for (UINTN Index = 0; Index < 4; Index++) {
    New->Standalone[Index] = 0;
  }
  for (UINTN Index = 0; Scan->Standalone[Index] != 0; Index++) {
    New->Standalone[Index] = Scan->Standalone[Index];
  }
  *Node = New;
  return EFI_SUCCESS;
}

EFI_STATUS MakeTextNode(XML_NODE_TYPE Type, CHAR16 *Text, UINTN Length, XML_NODE **Node) {
  SCOPED_TERMINATOR End(Text + Length);
  EFI_STATUS Status = XmlNewNode(Type, Text, Node);
  if (!EFI_ERROR(Status)) {
    XmlUnescape((*Node)->Name);
  }
  return Status;
}

// Pass 2: builds the tree from checked text. EFI_UNSUPPORTED for anything unexpected.
EFI_STATUS BuildTree(CHAR16 *Text, XML_NODE **Document) {
  XML_NODE *Current = nullptr;
  bool Open = false;
  bool AfterText = false;
  bool Refused = false;
  CHAR16 *Cursor = SkipByteOrderMark(Text);

  for (;;) {
    Cursor = (CHAR16 *)SkipSpace(Cursor);
    if (*Cursor == 0) {
      break;
    }
    UINTN Length;
    UINTN NameLength;
    if (!AfterText) {
      XML_DECLARATION_SCAN Declaration;
      CHAR16 *Body;
      UINTN BodyLength;
      BOOLEAN Empty;
      XML_NODE *Node = nullptr;
      bool Matched = false;
      bool Opens = false;
      if (ScanDeclaration(Cursor, &Declaration, &Length)) {
        Matched = !EFI_ERROR(MakeDeclaration(&Declaration, &Node));
      } else if (ScanComment(Cursor, &Body, &BodyLength, &Length)) {
        Matched = !EFI_ERROR(MakeTextNode(XML_NODE_COMMENT, Body, BodyLength, &Node));
      } else if (ScanStartTag(Cursor, &NameLength, &Empty, &Length, &Node)) {
        Matched = true;
        Opens = !Empty;
      }
      if (Matched) {
        PlaceNode(Node, Current, Open);
        Current = Node;
        Open = Opens;
        Cursor += Length;
        continue;
      }
    }
    if (ScanEndTag(Cursor, &NameLength, &Length)) {
      XML_NODE *Closes = Open ? Current : (Current != nullptr ? Current->Parent : nullptr);
      if (Closes == nullptr || !NamesEqual(Closes->Name, TextLength(Closes->Name), Cursor + 2, NameLength)) {
        Refused = true;
        break;
      }
      Current = Closes;
      Open = false;
      AfterText = false;
      Cursor += Length;
      continue;
    }
    UINTN ContentLength;
    if (Open && ScanText(Cursor, &ContentLength, &Length)) {
      XML_NODE *Node;
      if (EFI_ERROR(MakeTextNode(XML_NODE_TEXT, Cursor, ContentLength, &Node))) {
        Refused = true;
        break;
      }
      PlaceNode(Node, Current, Open);
      Current = Node;
      Open = false;
      AfterText = true;
      Cursor += Length;
      continue;
    }
    Refused = true;
    break;
  }
  if (!Refused && (Current == nullptr || Open || Current->Parent != nullptr)) {
    Refused = true;
  }
  if (Refused) {
    XmlFree(Current);
    return EFI_UNSUPPORTED;
  }
  *Document = XmlFirstNode(Current);
  return EFI_SUCCESS;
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
  UINTN Size = (TextLength(Text) + 1) * sizeof(CHAR16);
  VOID *Block;
  EFI_STATUS Status = XmlPoolAllocate(Size, FALSE, &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 *Copy = (CHAR16 *)Block;
  MemCopy(Copy, Text, Size);
  Status = CheckStructure(&Copy, Repair);
  if (!EFI_ERROR(Status)) {
    Status = BuildTree(Copy, Document);
  }
  XmlPoolFree(Copy);
  return Status;
}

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
    for (; Written < Units && Bytes[Written] != 0; Written++) {
      Out[Written] = Bytes[Written];
    }
  } else {
    UINTN Index = Skip;
    while (Index < Size) {
      UINT8 Lead = Bytes[Index];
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

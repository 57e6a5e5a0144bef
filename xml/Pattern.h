// The pattern matcher: a small regular-expression engine for CHAR16 text.
//
// A pattern is a sequence of elements, each one set of characters with a repetition
// count; the first may be anchored at the start of the text ("^") and the last at its
// end ("$"). Atoms: a character, ".", \w \W \d \D \s \S, "\" + character, and bracket
// expressions with ranges, negation and the named classes [:alpha:] and friends.
// Quantifiers: * + ? {n} {n,} {n,m}. No grouping, no alternation.
#pragma once

#include "uefi/Uefi.h"

// One inclusive range of characters; a single character has Low == High.
struct CHAR_RANGE {
  CHAR_RANGE *Next;
  CHAR16 Low;
  CHAR16 High;
};

inline constexpr UINT32 PATTERN_COUNT_UNLIMITED = 0xFFFFFFFFu;

// One compiled element of a pattern.
struct PATTERN_ELEMENT {
  PATTERN_ELEMENT *Next;  // next element, NULL for the last
  BOOLEAN StartAnchor;    // the pattern began with "^" (first element only)
  BOOLEAN EndAnchor;      // the pattern ends with "$" after this element (last element only)
  CHAR_RANGE *Ranges;     // the union of these ranges is the element's set
  BOOLEAN Negate;         // the set is every character outside the union
  UINT32 MinCount;        // least number of repetitions
  UINT32 MaxCount;        // most repetitions; PATTERN_COUNT_UNLIMITED for no limit
};

// Finds the first match of Pattern in Text, trying start positions from left to right.
//   CaseSensitive FALSE folds A-Z to a-z on both sides; Greedy TRUE tries the longest
//   repetition first, FALSE the shortest.
//   MatchStart receives the match's start inside Text, or NULL when nothing matched;
//   MatchLength (optional) its length, or 0.
// Returns EFI_SUCCESS whether or not a match was found; EFI_INVALID_PARAMETER for a NULL
// Text, Pattern or MatchStart and for a pattern that is not valid; the pool's status when
// the pattern cannot be compiled for lack of memory.
EFI_STATUS PatternSearch(const CHAR16 *Text, const CHAR16 *Pattern, BOOLEAN CaseSensitive, BOOLEAN Greedy,
                         const CHAR16 **MatchStart, UINT32 *MatchLength);

// Compiles Pattern into a list of elements (NULL for an empty pattern), to be released with
// PatternFree. EFI_INVALID_PARAMETER for a NULL argument or a pattern that is not valid; the
// pool's status when memory runs out. On failure *Elements is NULL and nothing stays allocated.
EFI_STATUS PatternCompile(const CHAR16 *Pattern, PATTERN_ELEMENT **Elements);

// Frees a compiled list with all its ranges; NULL does nothing.
VOID PatternFree(PATTERN_ELEMENT *Elements);

// TRUE when Character belongs to the set of Element.
BOOLEAN PatternCharInSet(const PATTERN_ELEMENT *Element, CHAR16 Character, BOOLEAN CaseSensitive);

// Counts the members of Element's set at the start of Text, up to MaxCount. *Ok is FALSE
// (and *Count 0) when fewer than MinCount are there.
VOID PatternCountRun(const CHAR16 *Text, const PATTERN_ELEMENT *Element, BOOLEAN CaseSensitive, UINT32 *Count,
                     BOOLEAN *Ok);

// Matches the element list starting at Element against the start of Text. TRUE with the
// length of the first match found (in the order Greedy chooses), FALSE when none exists.
BOOLEAN PatternMatchAt(const CHAR16 *Text, const PATTERN_ELEMENT *Element, BOOLEAN CaseSensitive, BOOLEAN Greedy,
                       UINT32 *Length);

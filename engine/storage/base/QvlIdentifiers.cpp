// Identifier rules for tables, indexes and columns.

#include "engine/storage/base/QvlIdentifiers.h"

namespace engine {

// The letter test governs the first character, and the wider bad-character test builds on it for
// the rest; checking and repairing a name share both.
bool IsNotIdentLetter(char16_t C) {
  if ((C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z')) return false;
  switch (C) {
    case u'\u00C4':  // Ä
    case u'\u00D6':  // Ö
    case u'\u00DC':  // Ü
    case u'\u00E4':  // ä
    case u'\u00F6':  // ö
    case u'\u00FC':  // ü
      return false;
    default:
      return true;
  }
}

bool IsBadIdentChar(char16_t C) {
  if (!IsNotIdentLetter(C)) return false;
  return !((C >= u'0' && C <= u'9') || C == u'-' || C == u'_' || C == u'\u00DF');
}

int32_t CheckIdentifier(StringView Name) {
  // The length is tested first, so front() below has a character to read.
  if (Name.empty() || Name.size() > static_cast<size_t>(kMaxIdentifierLength)) return 1;
  if (IsNotIdentLetter(Name.front())) return 2;
  for (const char16_t c : Name)
    if (IsBadIdentChar(c)) return 2;
  return 0;
}

String ToValidIdentifier(StringView Name) {
  if (Name.empty()) return {};
  String out;
  out.reserve(Name.size());
  // The first character is replaced, not prefixed: "1ab" becomes "Aab".
  out += IsNotIdentLetter(Name.front()) ? u'A' : Name.front();
  // Different names can end up equal: "a b" and "a_b" both give "a_b".
  for (const char16_t c : Name.substr(1)) {
    if (!IsBadIdentChar(c))
      out += c;
    else if (c == u' ')
      out += u'_';
  }
  return out;
}

}  // namespace engine

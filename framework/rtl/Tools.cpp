// String tools of the framework; accents are dropped through ICU's canonical
// decomposition.
#include "framework/rtl/Tools.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <functional>

#include "platform/rtl/Random.h"

namespace framework {

namespace {

String ReplaceAll(String text, StringView from, StringView to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != String::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains the search text is not
    // replaced again. The search text must not be empty, because it would match at every position.
    pos += to.size();
  }
  return text;
}

// Canonical decomposition; the text unchanged when ICU is unavailable.
String Decompose(const String& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return text;
  // A read-only alias of text's buffer, not a copy; text has to outlive source.
  const icu::UnicodeString source(false, text.data(), static_cast<int32_t>(text.size()));
  const icu::UnicodeString result = nfd->normalize(source, status);
  if (U_FAILURE(status)) return text;
  return String(result.getBuffer(), static_cast<size_t>(result.length()));
}

}  // namespace

String TStringTools::CleanUpString(StringView s, char16_t aReplaceWith, StringView allowedChars) {
  String result(s);
  // Works on single UTF-16 units, so the length stays the same and a surrogate pair that is not
  // allowed turns into two replacement characters.
  for (char16_t& c : result)
    if (allowedChars.find(c) == StringView::npos) c = aReplaceWith;
  return result;
}

String TStringTools::NormalizeToASCII(StringView s) {
  static constexpr std::pair<StringView, StringView> kUmlauts[] = {
      {u"Ö", u"OE"}, {u"Ü", u"UE"}, {u"Ä", u"AE"}, {u"ö", u"oe"},
      {u"ü", u"ue"}, {u"ä", u"ae"}, {u"ß", u"ss"}};
  String text(s);
  // Has to come before the decomposition, which would split "ö" into "o" and a mark and leave "o"
  // instead of "oe".
  for (const auto& [from, to] : kUmlauts) text = ReplaceAll(std::move(text), from, to);
  const String decomposed = Decompose(text);
  String result;
  result.reserve(decomposed.size());
  const int32_t length = static_cast<int32_t>(decomposed.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // Advances i by one or two units, so a surrogate pair yields a single "?".
    U16_NEXT(decomposed.data(), i, length, c);
    // "é" arrives as "e" plus a combining mark: the letter is kept and the mark skipped. "ø" has
    // no decomposition and becomes "?".
    if (c < 0x80)
      result += static_cast<char16_t>(c);
    else if (u_charType(c) != U_NON_SPACING_MARK)
      result += u'?';
  }
  return result;
}

String TStringTools::RandomString(int32_t len, StringView charSet) {
  String result;
  if (len <= 0 || charSet.empty()) return result;
  result.reserve(static_cast<size_t>(len));
  // A character listed twice in charSet is drawn twice as often.
  const auto count = static_cast<int32_t>(charSet.size());
  for (int32_t i = 0; i < len; ++i)
    result += charSet[static_cast<size_t>(platform::rtl::Random(count))];
  return result;
}

bool TStringDictionaryIgnoreCaseComparer::Equals(StringView Left, StringView Right) {
  return platform::rtl::UpperCase(Left) == platform::rtl::UpperCase(Right);
}

size_t TStringDictionaryIgnoreCaseComparer::GetHashCode(StringView Value) {
  // Must fold exactly as Equals does; otherwise equal keys could get different hashes and lookups
  // would miss them.
  return std::hash<String>{}(platform::rtl::UpperCase(Value));
}

}  // namespace framework

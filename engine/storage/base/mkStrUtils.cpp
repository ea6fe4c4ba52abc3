// Text primitives: built-in collation, ICU-backed locale comparison, LIKE, case
// mapping, code page tables, number text, item lists and buffer routines. All of
// it is reentrant; the only shared state is the ICU collator cache, under its mutex.
#include "engine/storage/base/mkStrUtils.h"

#include <unicode/ucol.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Random.h"

namespace engine {

using platform::rtl::EConvertError;
using platform::rtl::EOSError;
using platform::rtl::Exception;
using platform::rtl::Format;

namespace {

// ---------------------------------------------------------------------------
// Built-in collation tables

constexpr char16_t kSharpS = 0xDF;
constexpr uint16_t kLargest = 0xFFFF;  // what code 127 counts as

// Base letter of every 8-bit code; codes 128..255 of Windows-1252 lose their
// accents, everything else maps to itself.
constexpr std::array<uint8_t, 256> MakeBaseLetters() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  auto set = [&t](int from, int to, char base) {
    for (int i = from; i <= to; ++i) t[i] = static_cast<uint8_t>(base);
  };
  set(0x8A, 0x8A, 'S');  // Š
  set(0x8C, 0x8C, 'O');  // Œ
  set(0x9A, 0x9A, 's');  // š
  set(0x9C, 0x9C, 'o');  // œ
  set(0x9F, 0x9F, 'Y');  // Ÿ
  set(0xC0, 0xC6, 'A');  // À..Æ
  set(0xC7, 0xC7, 'C');
  set(0xC8, 0xCB, 'E');
  set(0xCC, 0xCF, 'I');
  set(0xD0, 0xD0, 'D');
  set(0xD1, 0xD1, 'N');
  set(0xD2, 0xD6, 'O');
  set(0xD8, 0xD8, 'O');
  set(0xD9, 0xDC, 'U');
  set(0xDD, 0xDD, 'Y');
  set(0xDF, 0xDF, 's');  // ß when compared character by character
  set(0xE0, 0xE6, 'a');
  set(0xE7, 0xE7, 'c');
  set(0xE8, 0xEB, 'e');
  set(0xEC, 0xEF, 'i');
  set(0xF0, 0xF0, 'd');
  set(0xF1, 0xF1, 'n');
  set(0xF2, 0xF6, 'o');
  set(0xF8, 0xF8, 'o');
  set(0xF9, 0xFC, 'u');
  set(0xFD, 0xFD, 'y');
  set(0xFF, 0xFF, 'y');
  return t;
}

// The collation weight of each code below 256: "^" as a blank, 127 as the
// largest value, 128..255 as their base letter, then (without case
// sensitivity) a..z upper-cased. Codes from 256 on weigh their own value.
constexpr std::array<uint16_t, 256> MakeWeights(bool caseSensitive) {
  const std::array<uint8_t, 256> base = MakeBaseLetters();
  std::array<uint16_t, 256> w{};
  for (int i = 0; i < 256; ++i) {
    uint16_t v = base[i];
    if (i == '^') v = ' ';
    if (i == 127) v = kLargest;
    if (!caseSensitive && v >= 'a' && v <= 'z') v = static_cast<uint16_t>(v - 32);
    w[i] = v;
  }
  return w;
}

constexpr std::array<uint16_t, 256> kWeightsNoCase = MakeWeights(false);
constexpr std::array<uint16_t, 256> kWeightsCase = MakeWeights(true);
constexpr int kNoAccent = INT32_MAX;

inline unsigned Unit(char c) { return static_cast<unsigned char>(c); }
inline unsigned Unit(char16_t c) { return c; }

// One string's walk through the built-in collation.
template <class Ch>
struct CollationCursor {
  const Ch* S;
  int N;
  int I;
  bool HoldSharpS = false;  // "ß" gives its second "s" on the next step
  int AccentPos = kNoAccent;

  // The next weight, or -1 at the end.
  int32_t Next(const uint16_t* weights, bool ligatureSensitive, bool accentSensitive,
               uint16_t sharpSWeight) {
    if (HoldSharpS) {
      HoldSharpS = false;
      ++I;
      return sharpSWeight;
    }
    if (I >= N) return -1;
    const unsigned c = Unit(S[I]);
    if (c == kSharpS && !ligatureSensitive) {
      HoldSharpS = true;
      return sharpSWeight;
    }
    if (c < 256) {
      if (accentSensitive && c >= 128 && AccentPos == kNoAccent) AccentPos = I;
      ++I;
      return weights[c];
    }
    ++I;
    return static_cast<int32_t>(c);
  }
};

// The general walk of the built-in collation from position k, where both
// strings are in step and nothing is remembered yet. Invariant: both strings
// are compared weight by weight; each remembers the first position of a
// character 128..255 that the other does not have at the same step.
template <class Ch>
[[gnu::noinline]] int BuiltInCompareFrom(const Ch* s1, int n1, const Ch* s2, int n2,
                                         TStrCmpOptions flags, int k) {
  const bool caseSensitive = flags.Contains(scoCaseSensitive);
  const bool ligatureSensitive = flags.Contains(scoLigatureSensitive);
  const bool accentSensitive = flags.Contains(scoAccentSensitive);
  const uint16_t* weights = caseSensitive ? kWeightsCase.data() : kWeightsNoCase.data();
  const uint16_t sharpS = caseSensitive ? 's' : 'S';
  CollationCursor<Ch> a{s1, n1, k};
  CollationCursor<Ch> b{s2, n2, k};
  for (;;) {
    const int32_t wa = a.Next(weights, ligatureSensitive, accentSensitive, sharpS);
    const int32_t wb = b.Next(weights, ligatureSensitive, accentSensitive, sharpS);
    if (wa < 0 || wb < 0) {
      if (wa < 0 && wb < 0) break;
      return wa < 0 ? -1 : 1;
    }
    if (wa != wb) return wa < wb ? -1 : 1;
    if (a.AccentPos == b.AccentPos) a.AccentPos = b.AccentPos = kNoAccent;
  }
  if (a.AccentPos == b.AccentPos) return 0;
  return a.AccentPos < b.AccentPos ? 1 : -1;
}

// The built-in collation (locale 512). A fast walk handles the strings while
// they stay in step with nothing remembered: identical characters never
// change that state (an "ß" in both holds both for one step; an accent at the
// same position in both is forgotten at once), and differing characters are
// weighed here unless one of them would hold an "ß" or remember an accent;
// then the general walk takes over at that position.
// One step of the fast walk over differing units a and b: kStepWalk when the
// general walk must take over, else the order of their weights (0: equal).
inline constexpr int kStepWalk = 2;

inline int BuiltInStep(unsigned a, unsigned b, const uint16_t* weights, bool ligatureSensitive,
                       bool accentSensitive) {
  if ((!ligatureSensitive && (a == kSharpS || b == kSharpS)) ||
      (accentSensitive && ((a >= 128 && a < 256) || (b >= 128 && b < 256))))
    return kStepWalk;
  const int wa = static_cast<int>(a < 256 ? weights[a] : a);
  const int wb = static_cast<int>(b < 256 ? weights[b] : b);
  return (wa > wb) - (wa < wb);
}

// The first position from k on (below common) where two strings differ, or
// common.
inline int NextDifference(const char* s1, const char* s2, int k, int common) {
  return NextByteDifference(s1, s2, k, common);
}
inline int NextDifference(const char16_t* s1, const char16_t* s2, int k, int common) {
  while (k < common && s1[k] == s2[k]) ++k;
  return k;
}

template <class Ch>
inline int BuiltInCompare(const Ch* s1, int n1, const Ch* s2, int n2, TStrCmpOptions flags) {
  const bool ligatureSensitive = flags.Contains(scoLigatureSensitive);
  const bool accentSensitive = flags.Contains(scoAccentSensitive);
  const uint16_t* weights =
      flags.Contains(scoCaseSensitive) ? kWeightsCase.data() : kWeightsNoCase.data();
  const int common = n1 < n2 ? n1 : n2;
  for (int k = NextDifference(s1, s2, 0, common); k < common; k = NextDifference(s1, s2, k + 1, common)) {
    const unsigned a = Unit(s1[k]);
    const unsigned b = Unit(s2[k]);
    const int step = BuiltInStep(a, b, weights, ligatureSensitive, accentSensitive);
    if (step == kStepWalk) return BuiltInCompareFrom(s1, n1, s2, n2, flags, k);
    if (step != 0) return step;
  }
  return (n1 > n2) - (n1 < n2);
}

// ---------------------------------------------------------------------------
// ICU locales and collators

struct IcuLocale {
  std::string Name;  // ICU locale id
  bool Ok = false;
};

IcuLocale IcuLocaleOf(int32_t locale) {
  IcuLocale r;
  if (locale == kInvariantLocale) {
    r.Name = "";  // root collation
    r.Ok = true;
    return r;
  }
  if (locale <= 0) return r;
  char buf[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_getLocaleForLCID(static_cast<uint32_t>(locale), buf, sizeof buf, &status);
  if (U_FAILURE(status) || n <= 0 || std::strcmp(buf, "root") == 0) return r;
  r.Name.assign(buf, static_cast<size_t>(n));
  r.Ok = true;
  return r;
}

// Windows ANSI code page by script, and for Latin script by language.
int AnsiCodePageOfIcuLocale(const std::string& name) {
  char full[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_addLikelySubtags(name.c_str(), full, sizeof full, &status);
  if (U_FAILURE(status)) return 0;
  char script[ULOC_SCRIPT_CAPACITY] = {};
  char language[ULOC_LANG_CAPACITY] = {};
  status = U_ZERO_ERROR;
  uloc_getScript(full, script, sizeof script, &status);
  status = U_ZERO_ERROR;
  uloc_getLanguage(full, language, sizeof language, &status);
  const std::string s = script;
  const std::string l = language;
  if (s == "Cyrl") return 1251;
  if (s == "Grek") return 1253;
  if (s == "Hebr") return 1255;
  if (s == "Arab") return 1256;
  if (s == "Thai") return 874;
  if (s == "Jpan") return 932;
  if (s == "Hans") return 936;
  if (s == "Kore") return 949;
  if (s == "Hant") return 950;
  if (s != "Latn") return 0;  // Unicode-only locales have no ANSI code page
  for (const char* x : {"cs", "hu", "pl", "ro", "sk", "sl", "hr", "bs", "sq", "sr", "hsb", "dsb"})
    if (l == x) return 1250;
  for (const char* x : {"tr", "az", "uz"})
    if (l == x) return 1254;
  for (const char* x : {"et", "lv", "lt"})
    if (l == x) return 1257;
  if (l == "vi") return 1258;
  return 1252;
}

String EnglishLanguageName(const std::string& icuLocale) {
  UChar buf[128] = {};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_getDisplayLanguage(icuLocale.c_str(), "en", buf, 128, &status);
  if (U_FAILURE(status) || n <= 0) return {};
  return String(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(std::min(n, 127)));
}

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};

struct CollatorEntry {
  std::unique_ptr<UCollator, CollatorCloser> Collator;
  int CodePage = 0;
};

// Opened collators per (locale, case/accent flags). ICU collators are
// expensive to open and safe to share for comparisons once configured.
class CollatorCache {
 public:
  // Nullptr when the locale is not known.
  const CollatorEntry* Get(int32_t locale, TStrCmpOptions flags) {
    const bool cs = flags.Contains(scoCaseSensitive);
    const bool as = flags.Contains(scoAccentSensitive);
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(locale)) << 2) |
                         (cs ? 1u : 0u) | (as ? 2u : 0u);
    // Entries live until the process ends, so each thread may keep the one
    // it used last without the lock.
    thread_local uint64_t lastKey = ~uint64_t{0};
    thread_local const CollatorEntry* lastEntry = nullptr;
    if (key == lastKey) return lastEntry;
    std::lock_guard<std::mutex> lock(FMutex);
    const auto it = FEntries.find(key);
    if (it != FEntries.end()) {
      lastKey = key;
      lastEntry = it->second.get();
      return lastEntry;
    }
    auto entry = Open(locale, cs, as);
    const CollatorEntry* result = entry.get();
    if (entry) {
      FEntries.emplace(key, std::move(entry));
      lastKey = key;
      lastEntry = result;
    }
    return result;
  }

 private:
  static std::unique_ptr<CollatorEntry> Open(int32_t locale, bool cs, bool as) {
    const IcuLocale loc = IcuLocaleOf(locale);
    if (!loc.Ok) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCollator, CollatorCloser> c(ucol_open(loc.Name.c_str(), &status));
    if (U_FAILURE(status) || !c) return nullptr;
    // Ignore case and accents: primary; ignore case only: secondary; ignore
    // accents only: primary with the case level; neither: tertiary.
    UColAttributeValue strength = UCOL_TERTIARY;
    bool caseLevel = false;
    if (!cs && !as) strength = UCOL_PRIMARY;
    else if (!cs && as) strength = UCOL_SECONDARY;
    else if (cs && !as) { strength = UCOL_PRIMARY; caseLevel = true; }
    ucol_setStrength(c.get(), strength);
    status = U_ZERO_ERROR;
    ucol_setAttribute(c.get(), UCOL_CASE_LEVEL, caseLevel ? UCOL_ON : UCOL_OFF, &status);
    if (U_FAILURE(status)) return nullptr;
    auto e = std::make_unique<CollatorEntry>();
    e->Collator = std::move(c);
    e->CodePage = loc.Name.empty() ? 1252 : AnsiCodePageOfIcuLocale(loc.Name);
    return e;
  }

  std::mutex FMutex;
  std::unordered_map<uint64_t, std::unique_ptr<CollatorEntry>> FEntries;
};

CollatorCache& Collators() {
  static CollatorCache cache;
  return cache;
}

[[noreturn]] void RaiseUnsupportedLocale(int32_t locale) {
  throw Exception(Format(u"Locale %d (%s) is not supported on this computer.",
                         {locale, LocaleNameOf(locale)}));
}

const CollatorEntry& CollatorFor(int32_t locale, TStrCmpOptions flags) {
  const CollatorEntry* e = Collators().Get(locale, flags);
  if (!e) RaiseUnsupportedLocale(locale);
  return *e;
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int IcuCompare(const CollatorEntry& e, const char16_t* s1, int n1, const char16_t* s2, int n2) {
  static const UChar kEmpty[1] = {0};
  const UChar* a = n1 > 0 ? reinterpret_cast<const UChar*>(s1) : kEmpty;
  const UChar* b = n2 > 0 ? reinterpret_cast<const UChar*>(s2) : kEmpty;
  return Sign(ucol_strcoll(e.Collator.get(), a, n1, b, n2));
}

int EntryCodePage(const CollatorEntry& e) { return e.CodePage > 0 ? e.CodePage : 0; }

String AnsiBufToString(const char* s, int n, int codePage) {
  if (n <= 0) return {};
  return platform::rtl::AnsiToString(std::string_view(s, static_cast<size_t>(n)), codePage);
}

// Comparison of counted buffers without the zero-terminator rule.
int CompareCore(const char16_t* s1, int n1, const char16_t* s2, int n2, TStrCmpOptions flags,
                int32_t locale) {
  if (locale == kBuiltInLocale) return BuiltInCompare(s1, n1, s2, n2, flags);
  return IcuCompare(CollatorFor(locale, flags), s1, n1, s2, n2);
}

int CompareCore(const char* s1, int n1, const char* s2, int n2, TStrCmpOptions flags,
                int32_t locale) {
  if (locale == kBuiltInLocale) return BuiltInCompare(s1, n1, s2, n2, flags);
  const CollatorEntry& e = CollatorFor(locale, flags);
  const int cp = EntryCodePage(e);
  const String a = AnsiBufToString(s1, n1, cp);
  const String b = AnsiBufToString(s2, n2, cp);
  return IcuCompare(e, a.data(), static_cast<int>(a.size()), b.data(),
                    static_cast<int>(b.size()));
}

template <class Ch>
int MeasureZ(const Ch* s) {
  if (!s) return 0;
  int n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Ligatures

struct Ligature {
  char16_t From;
  const char16_t* To;
};

constexpr Ligature kLigatures[] = {
    {0x00C6, u"AE"}, {0x00E6, u"ae"}, {0x00DF, u"ss"}, {0x0132, u"IJ"}, {0x0133, u"ij"},
    {0x0152, u"OE"}, {0x0153, u"oe"}, {0x01C4, u"D\u017D"}, {0x01C5, u"D\u017E"},
    {0x01C6, u"d\u017E"}, {0x01C7, u"LJ"}, {0x01C8, u"Lj"}, {0x01C9, u"lj"}, {0x01CA, u"NJ"},
    {0x01CB, u"Nj"}, {0x01CC, u"nj"}, {0x01F1, u"DZ"}, {0x01F2, u"Dz"}, {0x01F3, u"dz"},
    {0xFB00, u"ff"}, {0xFB01, u"fi"}, {0xFB02, u"fl"}, {0xFB03, u"ffi"}, {0xFB04, u"ffl"},
    {0xFB05, u"st"}, {0xFB06, u"st"},
};

const char16_t* LigatureOf(char16_t c) {
  if (c < 0xC6) return nullptr;
  for (const Ligature& l : kLigatures)
    if (l.From == c) return l.To;
  return nullptr;
}

String ExpandWide(const char16_t* s, int n) {
  String out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (const char16_t* to = LigatureOf(s[i])) out += to;
    else out.push_back(s[i]);
  }
  return out;
}

int ExpandedLength(const char16_t* s, int n, int32_t locale) {
  if (locale == kBuiltInLocale) return n;
  int len = 0;
  for (int i = 0; i < n; ++i) {
    const char16_t* to = LigatureOf(s[i]);
    len += to ? static_cast<int>(std::char_traits<char16_t>::length(to)) : 1;
  }
  return len;
}

int ExpandedLength(const char* s, int n, int32_t locale) {
  if (locale == kBuiltInLocale) return n;
  return static_cast<int>(ExpandLigaturesA(s, n, locale).size());
}

// ---------------------------------------------------------------------------
// Locale comparison with the zero-terminator rule, and prefix comparison

template <class Ch>
int PrefixCompare(const Ch* text, const Ch* pattern, int textLen, int& consumed,
                  TStrCmpOptions flags, int32_t locale, int patternLen);

template <class Ch>
int CompareBuf(const Ch* b1, const Ch* b2, int n1, TStrCmpOptions flags, int32_t locale,
               int n2) {
  if (n1 < 0) n1 = MeasureZ(b1);
  if (n2 < 0) n2 = MeasureZ(b2);
  const bool z1 = n1 > 0 && b1[n1 - 1] == 0;
  const bool z2 = n2 > 0 && b2[n2 - 1] == 0;
  constexpr bool kNarrow = sizeof(Ch) == 1;
  const TStrCmpOptions prefixFlags = flags - TStrCmpOptions{scoAccentSensitive};
  int consumed = 0;
  if (z1 && z2) return CompareCore(b1, n1 - 1, b2, n2 - 1, flags, locale);
  if (z1) {
    // Buf1 without its zero is the pattern of a prefix comparison of Buf2.
    const int r = PrefixCompare(b2, b1, n2, consumed, prefixFlags, locale, n1 - 1);
    if (r != 0) return -r;
    return kNarrow ? 1 : 0;
  }
  if (z2) {
    const int r = PrefixCompare(b1, b2, n1, consumed, prefixFlags, locale, n2 - 1);
    if (r != 0) return r;
    return kNarrow ? -1 : 0;
  }
  return CompareCore(b1, n1, b2, n2, flags, locale);
}

template <class Ch>
int PrefixCompare(const Ch* text, const Ch* pattern, int textLen, int& consumed,
                  TStrCmpOptions flags, int32_t locale, int patternLen) {
  if (textLen < 0) textLen = MeasureZ(text);
  if (patternLen < 0) patternLen = MeasureZ(pattern);
  const TStrCmpOptions lig{scoLigatureSensitive};
  int tlen = 0;
  int plen = patternLen;
  if (flags.Contains(scoLigatureSensitive)) {
    tlen = plen = std::min(textLen, patternLen);
  } else {
    // Estimate how many text characters the pattern covers once ligatures
    // on both sides are expanded.
    const int p = ExpandedLength(pattern, patternLen, locale);
    int q = std::min(textLen, p);
    q = 2 * p - ExpandedLength(text, q, locale);
    tlen = std::clamp(q, 0, textLen);
  }
  consumed = tlen;
  int r = CompareBuf(text, pattern, tlen, flags - lig, locale, plen);
  if (r == 0 && plen < patternLen) r = -1;
  return r;
}

// ---------------------------------------------------------------------------
// LIKE

enum class LikeTokenKind : uint8_t { AnyChar, AnyString, Literal };

template <class Ch>
struct LikeToken {
  LikeTokenKind Kind;
  size_t Start = 0;  // literal run in the unescaped literal buffer
  int Length = 0;
};

// Splits the pattern into "_", "%" and literal runs (escapes removed). A
// literal run ends before the next escape, AnyChar or AnyStringChar; an
// escape takes the next character literally. False for a pattern that ends
// in an escape with nothing to take: such a pattern matches no text.
template <class Ch>
bool TokenizeLike(const Ch* pattern, int patternLen, Ch escape, Ch anyString, Ch anyChar,
                  std::vector<LikeToken<Ch>>& tokens, std::basic_string<Ch>& literals) {
  auto special = [&](Ch c) {
    return (anyChar != 0 && c == anyChar) || (anyString != 0 && c == anyString) ||
           (escape != 0 && c == escape);
  };
  int p = 0;
  while (p < patternLen) {
    const Ch c = pattern[p];
    if (anyChar != 0 && c == anyChar) {
      tokens.push_back({LikeTokenKind::AnyChar});
      ++p;
      continue;
    }
    if (anyString != 0 && c == anyString) {
      // Consecutive "%" mean the same as one.
      if (tokens.empty() || tokens.back().Kind != LikeTokenKind::AnyString)
        tokens.push_back({LikeTokenKind::AnyString});
      ++p;
      continue;
    }
    LikeToken<Ch> t{LikeTokenKind::Literal, literals.size(), 0};
    if (escape != 0 && c == escape) {
      if (p + 1 >= patternLen) return false;
      ++p;  // the next one is literal
    }
    literals.push_back(pattern[p]);
    ++p;
    while (p < patternLen && !special(pattern[p])) literals.push_back(pattern[p++]);
    t.Length = static_cast<int>(literals.size() - t.Start);
    tokens.push_back(t);
  }
  return true;
}

// A pattern split into tokens, kept per thread with its scratch rows: a LIKE
// over many rows passes the same pattern each time and splits it once.
template <class Ch>
struct CompiledLike {
  std::basic_string<Ch> Pattern;
  Ch Escape = 0;
  Ch AnyString = 0;
  Ch AnyChar = 0;
  bool Filled = false;
  bool Valid = false;  // false: the pattern ends in a lone escape
  bool SegmentsOnly = false;  // no literal run ends in a zero character
  std::vector<LikeToken<Ch>> Tokens;
  std::basic_string<Ch> Literals;
  std::vector<uint8_t> Reach;
  std::vector<uint8_t> Next;
  // 8-bit text in the built-in collation under FoldFlags: the weight of every
  // code that is weighed on its own (0 for the others), and each literal
  // character's. With PlainLiterals (no literal character weighs 0) a
  // literal run matches exactly where every text byte weighs what its
  // character does: the collation's walk over an "ß" or a remembered accent
  // never ends equal against such a run.
  bool FoldReady = false;
  uint8_t FoldFlags = 0;
  bool PlainLiterals = false;
  std::array<uint8_t, 256> Fold{};
  std::vector<uint8_t> LiteralWeights;
};

// The byte weights of an 8-bit pattern under Flags (see CompiledLike), made
// once per pattern and flags; null when a literal character has no weight of
// its own, so that the collation's walk must decide.
const CompiledLike<char>* PlainFold(CompiledLike<char>& Compiled, TStrCmpOptions Flags) {
  if (!Compiled.FoldReady || Compiled.FoldFlags != Flags.ToByte()) {
    for (int c = 0; c < 256; ++c) {
      Compiled.Fold[static_cast<size_t>(c)] = BuiltInPlainWeight(static_cast<unsigned char>(c), Flags);
    }
    Compiled.LiteralWeights.resize(Compiled.Literals.size());
    Compiled.PlainLiterals = true;
    for (size_t i = 0; i < Compiled.Literals.size(); ++i) {
      const uint8_t weight = Compiled.Fold[static_cast<unsigned char>(Compiled.Literals[i])];
      Compiled.LiteralWeights[i] = weight;
      if (weight == 0) Compiled.PlainLiterals = false;
    }
    Compiled.FoldFlags = Flags.ToByte();
    Compiled.FoldReady = true;
  }
  return Compiled.PlainLiterals ? &Compiled : nullptr;
}
const CompiledLike<char16_t>* PlainFold(CompiledLike<char16_t>&, TStrCmpOptions) { return nullptr; }

// Splits the pattern into C (whatever C held before).
template <class Ch>
void FillLike(CompiledLike<Ch>& c, const Ch* pattern, int patternLen, Ch escape, Ch anyString, Ch anyChar) {
  const std::basic_string_view<Ch> text(pattern, static_cast<size_t>(patternLen));
  c.Filled = false;
  c.Pattern.assign(text);
  c.Escape = escape;
  c.AnyString = anyString;
  c.AnyChar = anyChar;
  c.Tokens.clear();
  c.Literals.clear();
  c.FoldReady = false;
  c.Valid = TokenizeLike(pattern, patternLen, escape, anyString, anyChar, c.Tokens, c.Literals);
  const std::basic_string<Ch>& literals = c.Literals;
  c.SegmentsOnly = std::none_of(c.Tokens.begin(), c.Tokens.end(), [&literals](const LikeToken<Ch>& t) {
    return t.Kind == LikeTokenKind::Literal && literals[t.Start + static_cast<size_t>(t.Length) - 1] == 0;
  });
  c.Filled = true;
}

template <class Ch>
CompiledLike<Ch>& CompileLike(const Ch* pattern, int patternLen, Ch escape, Ch anyString, Ch anyChar) {
  thread_local CompiledLike<Ch> c;
  const std::basic_string_view<Ch> text(pattern, static_cast<size_t>(patternLen));
  if (!(c.Filled && c.Escape == escape && c.AnyString == anyString && c.AnyChar == anyChar &&
        std::basic_string_view<Ch>(c.Pattern) == text))
    FillLike(c, pattern, patternLen, escape, anyString, anyChar);
  return c;
}

bool HasZeroUnit(const char* text, size_t n) { return n > 0 && std::memchr(text, 0, n) != nullptr; }
bool HasZeroUnit(const char16_t* text, size_t n) { return std::find(text, text + n, u'\0') != text + n; }

// Whether the fixed-width tokens [first, last) match the text at t: each
// literal run its own length of characters, each "_" one character.
// With Plain (the pattern's byte weights) each byte is weighed by table.
template <class Ch>
bool SegmentMatchesAt(const CompiledLike<Ch>& compiled, size_t first, size_t last, const Ch* text,
                      TStrCmpOptions flags, const CompiledLike<Ch>* plain) {
  for (size_t i = first; i < last; ++i) {
    const LikeToken<Ch>& tok = compiled.Tokens[i];
    if (tok.Kind == LikeTokenKind::Literal) {
      if (plain != nullptr) {
        const uint8_t* weights = plain->LiteralWeights.data() + tok.Start;
        for (int k = 0; k < tok.Length; ++k) {
          if (plain->Fold[Unit(text[k]) & 0xFF] != weights[k]) return false;
        }
      } else if (BuiltInCompare(text, tok.Length, compiled.Literals.data() + tok.Start, tok.Length, flags) != 0) {
        return false;
      }
    }
    text += tok.Kind == LikeTokenKind::Literal ? tok.Length : 1;
  }
  return true;
}

// The built-in collation with no zero character in the text nor at the end
// of a literal run: every literal run and every "_" matches a fixed number of
// characters, so the pattern is fixed-width segments between "%". Then the
// leftmost place of each segment is as good as any later one, and one pass
// from left to right decides (the first segment is anchored at the start
// unless "%" leads, the last one at the end unless "%" ends the pattern).
template <class Ch>
bool MatchLikeSegments(const CompiledLike<Ch>& compiled, const Ch* text, size_t n,
                       TStrCmpOptions flags, const CompiledLike<Ch>* plain) {
  const std::vector<LikeToken<Ch>>& tokens = compiled.Tokens;
  const size_t count = tokens.size();
  auto width = [&](size_t first, size_t last) {
    size_t w = 0;
    for (size_t i = first; i < last; ++i)
      w += tokens[i].Kind == LikeTokenKind::Literal ? static_cast<size_t>(tokens[i].Length) : 1;
    return w;
  };
  auto segmentEnd = [&](size_t first) {
    while (first < count && tokens[first].Kind != LikeTokenKind::AnyString) ++first;
    return first;
  };
  size_t i = 0;
  size_t pos = 0;
  if (count > 0 && tokens[0].Kind != LikeTokenKind::AnyString) {
    const size_t end = segmentEnd(0);
    const size_t w = width(0, end);
    if (w > n || (end == count && w != n)) return false;
    if (!SegmentMatchesAt(compiled, 0, end, text, flags, plain)) return false;
    if (end == count) return true;
    pos = w;
    i = end;
  } else if (count == 0) {
    return n == 0;
  }
  // tokens[i] is "%" here. The trailing segment, unless "%" ends the
  // pattern, must end at the text's end.
  size_t tailFirst = count;
  size_t tailWidth = 0;
  if (tokens[count - 1].Kind != LikeTokenKind::AnyString) {
    tailFirst = count - 1;
    while (tokens[tailFirst - 1].Kind != LikeTokenKind::AnyString) --tailFirst;
    tailWidth = width(tailFirst, count);
    if (tailWidth > n - pos) return false;
  }
  const size_t limit = n - tailWidth;
  const bool ligatureSensitive = flags.Contains(scoLigatureSensitive);
  const bool accentSensitive = flags.Contains(scoAccentSensitive);
  const uint16_t* weights =
      flags.Contains(scoCaseSensitive) ? kWeightsCase.data() : kWeightsNoCase.data();
  while (i < tailFirst) {
    ++i;  // past "%"
    if (i >= tailFirst) break;
    const size_t end = segmentEnd(i);
    const size_t w = width(i, end);
    // A segment opening with a literal is tried only where the text's unit
    // does not already decide its first comparison step against it.
    const bool literalFirst = tokens[i].Kind == LikeTokenKind::Literal;
    const unsigned first = literalFirst ? Unit(compiled.Literals[tokens[i].Start]) : 0;
    for (;;) {
      if (w > limit - pos) return false;
      if (plain != nullptr && literalFirst) {
        // Straight to the next byte of the segment's first weight.
        const uint8_t firstWeight = plain->LiteralWeights[tokens[i].Start];
        const size_t last = limit - w;
        while (pos <= last && plain->Fold[Unit(text[pos]) & 0xFF] != firstWeight) ++pos;
        if (pos > last) return false;
        if (SegmentMatchesAt(compiled, i, end, text + pos, flags, plain)) break;
        ++pos;
        continue;
      }
      bool tryHere = true;
      if (literalFirst) {
        const unsigned unit = Unit(text[pos]);
        const int step =
            unit == first ? 0 : BuiltInStep(unit, first, weights, ligatureSensitive, accentSensitive);
        tryHere = step == 0 || step == kStepWalk;
      }
      if (tryHere && SegmentMatchesAt(compiled, i, end, text + pos, flags, plain)) break;
      ++pos;
    }
    pos += w;
    i = end;
  }
  return tailFirst == count || SegmentMatchesAt(compiled, tailFirst, count, text + limit, flags, plain);
}

// Iterative matcher: Reach[t] says the pattern tokens so far can end at text
// position t. Each token moves the set forward in O(TextLen) steps (a literal
// run costs its length per position), so the whole match is
// O(TextLen x PatternLen) however many "%" the pattern has.
template <class Ch>
bool MatchLike(const Ch* text, const Ch* pattern, int textLen, Ch escape, Ch anyString,
               Ch anyChar, TStrCmpOptions flags, int32_t locale, int patternLen) {
  if (textLen < 0) textLen = MeasureZ(text);
  if (patternLen < 0) patternLen = MeasureZ(pattern);
  CompiledLike<Ch>& compiled = CompileLike(pattern, patternLen, escape, anyString, anyChar);
  if (!compiled.Valid) return false;

  const TStrCmpOptions runFlags = flags + TStrCmpOptions{scoLigatureSensitive};
  // In the built-in collation a run of Length characters matches at t
  // exactly when the next Length text characters compare equal to it (the
  // prefix comparison's own path, less its length and zero-end handling,
  // which only a zero character at either end would take).
  const TStrCmpOptions builtInFlags = runFlags - TStrCmpOptions{scoLigatureSensitive};
  const bool builtIn = locale == kBuiltInLocale;
  const size_t n = static_cast<size_t>(textLen);
  if (builtIn && compiled.SegmentsOnly && !HasZeroUnit(text, n))
    return MatchLikeSegments(compiled, text, n, builtInFlags, PlainFold(compiled, builtInFlags));
  std::vector<uint8_t>& reach = compiled.Reach;
  std::vector<uint8_t>& next = compiled.Next;
  reach.assign(n + 1, 0);
  next.assign(n + 1, 0);
  reach[0] = 1;
  for (const LikeToken<Ch>& tok : compiled.Tokens) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    switch (tok.Kind) {
      case LikeTokenKind::AnyChar:
        for (size_t t = 0; t < n; ++t)
          if (reach[t]) {
            next[t + 1] = 1;
            any = true;
          }
        break;
      case LikeTokenKind::AnyString: {
        // "%" matches any sequence, the empty one and the end of the text included.
        uint8_t on = 0;
        for (size_t t = 0; t <= n; ++t) {
          on = static_cast<uint8_t>(on | reach[t]);
          next[t] = on;
        }
        any = on != 0;
        break;
      }
      case LikeTokenKind::Literal: {
        const Ch* run = compiled.Literals.data() + tok.Start;
        const auto length = static_cast<size_t>(tok.Length);
        const bool fast = builtIn && run[length - 1] != 0;
        for (size_t t = 0; t < n; ++t) {
          if (!reach[t]) continue;
          if (fast && (t + length > n || text[t + length - 1] != 0)) {
            // Fewer characters left than the run has never match.
            if (t + length <= n && BuiltInCompare(text + t, tok.Length, run, tok.Length, builtInFlags) == 0) {
              next[t + length] = 1;
              any = true;
            }
            continue;
          }
          int consumed = 0;
          const int r = PrefixCompare(text + t, run, textLen - static_cast<int>(t), consumed,
                                      runFlags, locale, tok.Length);
          if (r == 0 && t + static_cast<size_t>(consumed) <= n) {
            next[t + static_cast<size_t>(consumed)] = 1;
            any = true;
          }
        }
        break;
      }
    }
    if (!any) return false;
    reach.swap(next);
  }
  return reach[n] != 0;
}

// ---------------------------------------------------------------------------
// Code page tables 850 <-> 1252. Characters found in both code pages map to
// each other; the remaining 31 codes of each side (box drawing of 850, the
// typographic marks and unassigned codes of 1252) are paired in ascending
// order, so that both tables are inverse permutations.

constexpr std::array<uint8_t, 256> kOemToAnsi = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x83,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0x80, 0x81, 0x82, 0x84, 0x85, 0xC1, 0xC2, 0xC0, 0xA9, 0x86, 0x87, 0x88, 0x89, 0xA2, 0xA5, 0x8A,
    0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0xE3, 0xC3, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0xA4,
    0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x98, 0xCD, 0xCE, 0xCF, 0x99, 0x9A, 0x9B, 0x9C, 0xA6, 0xCC, 0x9D,
    0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4,
    0xAD, 0xB1, 0x9E, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0x9F, 0xA0,
};

constexpr std::array<uint8_t, 256> InvertTable(const std::array<uint8_t, 256>& t) {
  std::array<uint8_t, 256> inv{};
  for (int i = 0; i < 256; ++i) inv[t[i]] = static_cast<uint8_t>(i);
  return inv;
}

constexpr std::array<uint8_t, 256> kAnsiToOem = InvertTable(kOemToAnsi);

// ---------------------------------------------------------------------------
// Case mapping helpers

constexpr char16_t kLatinCapitalYDiaeresisW = 0x0178;
constexpr unsigned char kLatinCapitalYDiaeresisA = 0x9F;

String MapCodePoints(const char16_t* s, int n, bool upper) {
  String out;
  out.reserve(static_cast<size_t>(n));
  int i = 0;
  while (i < n) {
    UChar32 c = 0;
    U16_NEXT(s, i, n, c);
    const UChar32 m = upper ? u_toupper(c) : u_tolower(c);
    if (U_IS_BMP(m)) {
      out.push_back(static_cast<char16_t>(m));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(m)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(m)));
    }
  }
  return out;
}

[[noreturn]] void RaiseBufferTooSmall() {
  throw EOSError(u"The data area passed to a system call is too small.", 122);
}

// What the system answers for an unknown locale or code page.
[[noreturn]] void RaiseInvalidParameter() {
  throw EOSError(u"The parameter is incorrect.", 87);
}

template <class Ch>
int StoreMapped(Ch* dest, int destLen, const Ch* mapped, int n) {
  if (destLen == 0) return n;
  if (destLen < n || !dest) RaiseBufferTooSmall();
  std::copy(mapped, mapped + n, dest);
  return n;
}

int MapCaseW(char16_t* dest, const char16_t* source, int destLen, int32_t locale, int sourceLen,
             bool upper) {
  if (sourceLen < 0) sourceLen = MeasureZ(source);
  if (sourceLen == 0) return 0;
  if (locale == kBuiltInLocale) {
    String m(source, source + sourceLen);
    for (char16_t& c : m) c = upper ? UpCaseLatin1W(c) : LowCaseLatin1W(c);
    return StoreMapped(dest, destLen, m.data(), sourceLen);
  }
  if (!IcuLocaleOf(locale).Ok) RaiseInvalidParameter();
  const String m = MapCodePoints(source, sourceLen, upper);
  return StoreMapped(dest, destLen, m.data(), static_cast<int>(m.size()));
}

int MapCaseA(char* dest, const char* source, int destLen, int32_t locale, int sourceLen,
             bool upper) {
  if (sourceLen < 0) sourceLen = MeasureZ(source);
  if (sourceLen == 0) return 0;
  if (locale == kBuiltInLocale) {
    std::string m(source, source + sourceLen);
    for (char& c : m) c = upper ? UpCaseLatin1A(c) : LowCaseLatin1A(c);
    return StoreMapped(dest, destLen, m.data(), sourceLen);
  }
  const int cp = CodePageOfLocale(locale);
  if (cp == 0 && !IcuLocaleOf(locale).Ok) RaiseInvalidParameter();
  const String wide = AnsiBufToString(source, sourceLen, cp);
  const String mappedWide = MapCodePoints(wide.data(), static_cast<int>(wide.size()), upper);
  std::string m = platform::rtl::StringToAnsi(mappedWide, cp);
  if (m.size() == static_cast<size_t>(sourceLen)) {
    // A case partner that the code page cannot hold keeps the original.
    for (size_t i = 0; i < m.size(); ++i)
      if (m[i] == '?' && source[i] != '?') m[i] = source[i];
  }
  return StoreMapped(dest, destLen, m.data(), static_cast<int>(m.size()));
}

// A base character followed by nonspacing marks becomes its precomposed
// character; a pair that has none becomes the default character "?".
String ComposeNonSpacing(const char16_t* s, int n) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return String(s, static_cast<size_t>(n));
  const auto isMark = [](char16_t c) { return u_charType(c) == U_NON_SPACING_MARK; };
  String out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    char16_t c = s[i];
    if (!U16_IS_SURROGATE(c) && !isMark(c)) {
      while (i + 1 < n && isMark(s[i + 1])) {
        const UChar32 composite = unorm2_composePair(nfc, c, s[i + 1]);
        c = composite >= 0 && U_IS_BMP(composite) ? static_cast<char16_t>(composite) : u'?';
        ++i;
      }
    }
    out.push_back(c);
  }
  return out;
}

bool IsWhite(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

char16_t CloserOf(char16_t c) {
  switch (c) {
    case u'(': return u')';
    case u'[': return u']';
    case u'{': return u'}';
    default: return c;
  }
}

// Number text: [blanks] [sign] digits [. digits] [e [sign] digits], then
// trailing blanks only when allowBlanksAround (Val rejects them).
bool ParseDotFloat(std::string_view s, bool allowBlanksAround, double& value) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && s[i] == ' ') ++i;  // leading blanks: both forms skip them
  std::string canon;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') { canon.push_back(s[i++]); ++digits; }
  if (i < n && s[i] == '.') {
    canon.push_back(s[i++]);
    while (i < n && s[i] >= '0' && s[i] <= '9') { canon.push_back(s[i++]); ++digits; }
  }
  if (digits == 0) return false;
  bool negativeExponent = false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    canon.push_back('e');
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      negativeExponent = s[i] == '-';
      canon.push_back(s[i++]);
    }
    size_t expDigits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') { canon.push_back(s[i++]); ++expDigits; }
    if (expDigits == 0) return false;
  }
  if (allowBlanksAround) while (i < n && s[i] == ' ') ++i;
  if (i != n) return false;
  double v = 0;
  const auto res = std::from_chars(canon.data(), canon.data() + canon.size(), v,
                                   std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    if (!negativeExponent) return false;
    v = 0;  // underflow
  } else if (res.ec != std::errc() || res.ptr != canon.data() + canon.size()) {
    return false;
  }
  value = negative ? -v : v;
  return true;
}

std::string WideToAscii(StringView s, bool& ok) {
  std::string out;
  out.reserve(s.size());
  ok = true;
  for (const char16_t c : s) {
    if (c > 127) ok = false;
    out.push_back(c > 127 ? '\x01' : static_cast<char>(c));
  }
  return out;
}

std::string FixedText(double v, int decimals) {
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return "0";
  return std::string(buf, res.ptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

const platform::rtl::TFormatSettings& InvariantFormatSettings() {
  static const platform::rtl::TFormatSettings settings = [] {
    platform::rtl::TFormatSettings s = platform::rtl::TFormatSettings::Invariant();
    s.DecimalSeparator = u'.';
    return s;
  }();
  return settings;
}

// ---------------------------------------------------------------------------
// Locale comparison

int LocaleCompareBufA(const char* Buf1, const char* Buf2, int Len1, TStrCmpOptions Flags,
                      int32_t Locale, int Len2) {
  return CompareBuf(Buf1, Buf2, Len1, Flags, Locale, Len2);
}

int LocaleCompareBufW(const char16_t* Buf1, const char16_t* Buf2, int Len1,
                      TStrCmpOptions Flags, int32_t Locale, int Len2) {
  return CompareBuf(Buf1, Buf2, Len1, Flags, Locale, Len2);
}

int LocalePrefixCompareA(const char* Text, const char* Pattern, int TextLen, int& Consumed,
                         TStrCmpOptions Flags, int32_t Locale, int PatternLen) {
  return PrefixCompare(Text, Pattern, TextLen, Consumed, Flags, Locale, PatternLen);
}

int LocalePrefixCompareW(const char16_t* Text, const char16_t* Pattern, int TextLen,
                         int& Consumed, TStrCmpOptions Flags, int32_t Locale, int PatternLen) {
  return PrefixCompare(Text, Pattern, TextLen, Consumed, Flags, Locale, PatternLen);
}

int CompareTextBuiltIn(StringView S1, StringView S2) {
  return BuiltInCompare(S1.data(), static_cast<int>(S1.size()), S2.data(),
                        static_cast<int>(S2.size()), TStrCmpOptions{});
}

int CompareNamesBuiltIn(StringView S1, StringView S2) { return CompareTextBuiltIn(S1, S2); }

int CompareShortTextBuiltIn(std::string_view S1, std::string_view S2) {
  return CompareShortTextBuiltIn(S1, S2, TStrCmpOptions{});
}

int CompareShortTextBuiltIn(std::string_view S1, std::string_view S2, TStrCmpOptions Flags) {
  return BuiltInCompare(S1.data(), static_cast<int>(S1.size()), S2.data(),
                        static_cast<int>(S2.size()), Flags);
}

uint8_t BuiltInPlainWeight(unsigned char C, TStrCmpOptions Flags) {
  if (C == kSharpS && !Flags.Contains(scoLigatureSensitive)) return 0;
  if (C >= 128 && Flags.Contains(scoAccentSensitive)) return 0;
  const uint16_t weight = (Flags.Contains(scoCaseSensitive) ? kWeightsCase : kWeightsNoCase)[C];
  return weight < 256 ? static_cast<uint8_t>(weight) : uint8_t{0};
}

bool MatchLikeW(const char16_t* Text, const char16_t* Pattern, int TextLen, char16_t EscapeChar,
                char16_t AnyStringChar, char16_t AnyChar, TStrCmpOptions Flags, int32_t Locale,
                int PatternLen) {
  return MatchLike(Text, Pattern, TextLen, EscapeChar, AnyStringChar, AnyChar, Flags, Locale,
                   PatternLen);
}

bool MatchLikeA(const char* Text, const char* Pattern, int TextLen, char EscapeChar,
                char AnyStringChar, char AnyChar, TStrCmpOptions Flags, int32_t Locale,
                int PatternLen) {
  return MatchLike(Text, Pattern, TextLen, EscapeChar, AnyStringChar, AnyChar, Flags, Locale,
                   PatternLen);
}

namespace {

// The segments of a pattern whose literal characters all have byte weights,
// each flattened into the weight every one of its characters must have (0:
// "_", any character), with the place of its first literal character and
// the bytes of that character's weight, to find the places worth trying.
struct TWeighedSegments {
  struct TSegment {
    size_t Start = 0;   // in Weights
    size_t Width = 0;
    size_t Key = 0;     // the first literal character (Width: none)
    uint8_t KeyWeight = 0;
    // The bytes of the key's weight when there are one or two (Count), to be
    // found eight at a time; else (Count 0) each byte is weighed.
    int Count = 0;
    uint64_t BytesA = 0;
    uint64_t BytesB = 0;
  };
  bool Head = false;  // the first segment is anchored at the start
  bool Tail = false;  // the last one at the end
  std::vector<TSegment> Segments;
  std::vector<uint8_t> Weights;
  const std::array<uint8_t, 256>* Fold = nullptr;

  void Build(const CompiledLike<char>& Like) {
    Fold = &Like.Fold;
    const auto& tokens = Like.Tokens;
    // An empty pattern is one empty segment anchored at both ends.
    Head = tokens.empty() || tokens.front().Kind != LikeTokenKind::AnyString;
    Tail = !tokens.empty() && tokens.back().Kind != LikeTokenKind::AnyString;
    TSegment segment;
    auto close = [&] {
      segment.Width = Weights.size() - segment.Start;
      segment.Key = segment.Width;
      for (size_t k = 0; k < segment.Width; ++k) {
        if (Weights[segment.Start + k] != 0) {
          segment.Key = k;
          break;
        }
      }
      if (segment.Key < segment.Width) Classify(segment);
      Segments.push_back(segment);
      segment = TSegment{};
      segment.Start = Weights.size();
    };
    bool open = false;
    for (const LikeToken<char>& token : tokens) {
      if (token.Kind == LikeTokenKind::AnyString) {
        if (open) close();
        open = false;
        continue;
      }
      open = true;
      if (token.Kind == LikeTokenKind::AnyChar) {
        Weights.push_back(0);
      } else {
        for (int k = 0; k < token.Length; ++k) Weights.push_back(Like.LiteralWeights[token.Start + static_cast<size_t>(k)]);
      }
    }
    if (open) close();
  }

  void Classify(TSegment& Segment) const {
    Segment.KeyWeight = Weights[Segment.Start + Segment.Key];
    int count = 0;
    unsigned bytes[2] = {0, 0};
    for (unsigned c = 0; c < 256; ++c) {
      if ((*Fold)[c] != Segment.KeyWeight) continue;
      if (count < 2) bytes[count] = c;
      ++count;
    }
    if (count > 2) return;
    Segment.Count = count;
    Segment.BytesA = 0x0101010101010101ULL * bytes[0];
    Segment.BytesB = 0x0101010101010101ULL * bytes[count == 2 ? 1 : 0];
  }

  // Whether Segment matches the text at T.
  bool MatchesAt(const TSegment& Segment, const unsigned char* T) const {
    const uint8_t* weights = Weights.data() + Segment.Start;
    for (size_t k = 0; k < Segment.Width; ++k) {
      if (weights[k] != 0 && (*Fold)[T[k]] != weights[k]) return false;
    }
    return true;
  }

  // The first place p in [From, Last] whose byte p + Segment.Key has the
  // key's weight; Last + 1 when none.
  size_t NextCandidate(const TSegment& Segment, const unsigned char* T, size_t From, size_t Last) const {
    size_t at = From + Segment.Key;
    const size_t end = Last + Segment.Key + 1;  // bytes [at, end) are looked at
    if (Segment.Count > 0) {
      constexpr uint64_t kLow = 0x0101010101010101ULL;
      constexpr uint64_t kHigh = 0x8080808080808080ULL;
      while (at + 8 <= end) {
        uint64_t word = 0;
        std::memcpy(&word, T + at, 8);
        const uint64_t a = word ^ Segment.BytesA;
        const uint64_t b = word ^ Segment.BytesB;
        // The lowest flagged byte is the first zero byte of a or b.
        const uint64_t found = ((a - kLow) & ~a & kHigh) | ((b - kLow) & ~b & kHigh);
        if (found != 0) {
          if constexpr (std::endian::native == std::endian::little) {
            return at + static_cast<size_t>(std::countr_zero(found) / 8) - Segment.Key;
          } else {
            break;
          }
        }
        at += 8;
      }
    }
    while (at < end && (*Fold)[T[at]] != Segment.KeyWeight) ++at;
    return at - Segment.Key;
  }

  // The leftmost place at or after From (up to Last) where Segment matches;
  // Last + 1 when none.
  size_t Find(const TSegment& Segment, const unsigned char* T, size_t From, size_t Last) const {
    if (Segment.Key == Segment.Width) return From;
    for (size_t at = From; at <= Last; ++at) {
      at = NextCandidate(Segment, T, at, Last);
      if (at > Last) break;
      if (MatchesAt(Segment, T + at)) return at;
    }
    return Last + 1;
  }

  // As MatchLikeSegments with the pattern's byte weights decides.
  bool Matches(const unsigned char* T, size_t N) const {
    const size_t count = Segments.size();
    if (count == 0) return Head ? N == 0 : true;
    size_t first = 0;
    size_t pos = 0;
    size_t limit = N;
    if (Head) {
      const TSegment& head = Segments.front();
      if (head.Width > N || (count == 1 && Tail && head.Width != N)) return false;
      if (!MatchesAt(head, T)) return false;
      if (count == 1 && Tail) return true;
      pos = head.Width;
      first = 1;
    }
    size_t last = count;
    if (Tail && last > first) {
      const TSegment& tail = Segments.back();
      if (tail.Width > N - pos) return false;
      limit = N - tail.Width;
      --last;
    }
    for (size_t i = first; i < last; ++i) {
      const TSegment& segment = Segments[i];
      if (segment.Width > limit - pos) return false;
      const size_t at = Find(segment, T, pos, limit - segment.Width);
      if (at > limit - segment.Width) return false;
      pos = at + segment.Width;
    }
    return last == count || MatchesAt(Segments.back(), T + limit);
  }
};

}  // namespace

struct TLikeMatcherA::TCompiled {
  CompiledLike<char> Like;
  TStrCmpOptions Flags;
  int32_t Locale = 0;
  // The segment matcher decides every text without a zero byte, with these
  // byte weights when the literals have them.
  bool Segments = false;
  TStrCmpOptions SegmentFlags;
  const CompiledLike<char>* Plain = nullptr;
  TWeighedSegments Weighed;
};

TLikeMatcherA::TLikeMatcherA(std::string_view Pattern, char EscapeChar, char AnyStringChar, char AnyChar,
                             TStrCmpOptions Flags, int32_t Locale)
    : F(std::make_unique<TCompiled>()) {
  FillLike(F->Like, Pattern.data(), static_cast<int>(Pattern.size()), EscapeChar, AnyStringChar, AnyChar);
  F->Flags = Flags;
  F->Locale = Locale;
  // The flags and the choice MatchLike makes for each text.
  F->SegmentFlags = Flags - TStrCmpOptions{scoLigatureSensitive};
  F->Segments = Locale == kBuiltInLocale && F->Like.SegmentsOnly;
  if (F->Segments) F->Plain = PlainFold(F->Like, F->SegmentFlags);
  if (F->Plain != nullptr && F->Like.Valid) F->Weighed.Build(F->Like);
}

TLikeMatcherA::~TLikeMatcherA() = default;

bool TLikeMatcherA::Matches(const char* Text, int TextLen) const {
  const CompiledLike<char>& like = F->Like;
  if (!like.Valid) return false;
  const size_t n = static_cast<size_t>(std::max(TextLen, 0));
  if (F->Segments && !HasZeroUnit(Text, n)) {
    if (F->Plain != nullptr) return F->Weighed.Matches(reinterpret_cast<const unsigned char*>(Text), n);
    return MatchLikeSegments(like, Text, n, F->SegmentFlags, F->Plain);
  }
  return MatchLikeA(Text, like.Pattern.data(), TextLen, like.Escape, like.AnyString, like.AnyChar, F->Flags, F->Locale,
                    static_cast<int>(like.Pattern.size()));
}

// ---------------------------------------------------------------------------
// Case mapping

char UpCaseLatin1A(char C) {
  const unsigned c = Unit(C);
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xF6) || (c >= 0xF8 && c <= 0xFE))
    return static_cast<char>(c - 32);
  if (c == 0xFF) return static_cast<char>(kLatinCapitalYDiaeresisA);
  return C;
}

char16_t UpCaseLatin1W(char16_t C) {
  if ((C >= u'a' && C <= u'z') || (C >= 0xE0 && C <= 0xF6) || (C >= 0xF8 && C <= 0xFE))
    return static_cast<char16_t>(C - 32);
  if (C == 0xFF) return kLatinCapitalYDiaeresisW;
  return C;
}

char LowCaseLatin1A(char C) {
  const unsigned c = Unit(C);
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE))
    return static_cast<char>(c + 32);
  if (c == kLatinCapitalYDiaeresisA) return static_cast<char>(0xFF);
  return C;
}

char16_t LowCaseLatin1W(char16_t C) {
  if ((C >= u'A' && C <= u'Z') || (C >= 0xC0 && C <= 0xD6) || (C >= 0xD8 && C <= 0xDE))
    return static_cast<char16_t>(C + 32);
  if (C == kLatinCapitalYDiaeresisW) return 0xFF;
  return C;
}

char16_t UpCaseAsciiW(char16_t C) {
  return (C >= u'a' && C <= u'z') ? static_cast<char16_t>(C - 32) : C;
}

int UpperCaseBufA(char* Dest, const char* Source, int DestLen, int32_t Locale, int SourceLen) {
  return MapCaseA(Dest, Source, DestLen, Locale, SourceLen, true);
}

int UpperCaseBufW(char16_t* Dest, const char16_t* Source, int DestLen, int32_t Locale,
                  int SourceLen) {
  return MapCaseW(Dest, Source, DestLen, Locale, SourceLen, true);
}

int LowerCaseBufA(char* Dest, const char* Source, int DestLen, int32_t Locale, int SourceLen) {
  return MapCaseA(Dest, Source, DestLen, Locale, SourceLen, false);
}

int LowerCaseBufW(char16_t* Dest, const char16_t* Source, int DestLen, int32_t Locale,
                  int SourceLen) {
  return MapCaseW(Dest, Source, DestLen, Locale, SourceLen, false);
}

AnsiString ExpandLigaturesA(const char* Source, int SourceLen, int32_t Locale) {
  if (SourceLen < 0) SourceLen = MeasureZ(Source);
  if (SourceLen == 0) return {};
  if (Locale == kBuiltInLocale) return AnsiString(Source, static_cast<size_t>(SourceLen));
  const int cp = CodePageOfLocale(Locale);
  const String wide = AnsiBufToString(Source, SourceLen, cp);
  return platform::rtl::StringToAnsi(ExpandWide(wide.data(), static_cast<int>(wide.size())), cp);
}

String ExpandLigaturesW(const char16_t* Source, int SourceLen, int32_t Locale) {
  if (SourceLen < 0) SourceLen = MeasureZ(Source);
  if (SourceLen == 0) return {};
  if (Locale == kBuiltInLocale) return String(Source, static_cast<size_t>(SourceLen));
  return ExpandWide(Source, SourceLen);
}

int WideToMultiByte(char* Dest, const char16_t* Source, int DestLen, int CodePage,
                    int SourceLen) {
  if (SourceLen < 0) SourceLen = MeasureZ(Source);
  if (SourceLen == 0) return 0;
  AnsiString bytes;
  try {
    bytes = platform::rtl::StringToAnsi(ComposeNonSpacing(Source, SourceLen), CodePage);
  } catch (const EConvertError&) {
    RaiseInvalidParameter();  // no converter for this code page
  }
  return StoreMapped(Dest, DestLen, bytes.data(), static_cast<int>(bytes.size()));
}

bool IsLatin1Text(const char16_t* Buffer, int N) {
  for (int i = 0; i < N; ++i)
    if (Buffer[i] >= 256) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Locale names

int32_t LocaleIdOfName(StringView Name) {
  if (platform::rtl::SameText(Name, kBuiltInLocaleName)) return kBuiltInLocale;
  if (Name.empty()) return 0;
  // The lowest specific (non-neutral) LCID whose English language name fits.
  int32_t best = 0;
  const int32_t count = uloc_countAvailable();
  for (int32_t i = 0; i < count; ++i) {
    const char* loc = uloc_getAvailable(i);
    const auto lcid = static_cast<int32_t>(uloc_getLCID(loc));
    if (lcid < 0x400 || (best != 0 && lcid >= best)) continue;
    if (!platform::rtl::SameText(EnglishLanguageName(loc), Name)) continue;
    best = lcid;
  }
  return best;
}

String LocaleNameOf(int32_t Locale) {
  if (Locale == kBuiltInLocale) return kBuiltInLocaleName;
  const IcuLocale loc = IcuLocaleOf(Locale);
  if (!loc.Ok || loc.Name.empty()) return {};
  String name = EnglishLanguageName(loc.Name);
  if (name.size() > 8) name.resize(8);
  return name;
}

int CodePageOfLocale(int32_t Locale) {
  if (Locale == kBuiltInLocale) return 1252;
  const IcuLocale loc = IcuLocaleOf(Locale);
  if (!loc.Ok) return 0;
  if (loc.Name.empty()) return 1252;  // invariant locale
  return AnsiCodePageOfIcuLocale(loc.Name);
}

// ---------------------------------------------------------------------------
// Identifier characters

bool IsIdentCharW(char16_t C) {
  const char16_t c = UpCaseLatin1W(C);
  return c == u'-' || (c >= u'0' && c <= u'9') || (c >= u'@' && c <= u'Z') || c == u'_' ||
         c == 0xC4 || c == 0xD6 || c == 0xDC || c == 0xDF || c == 0xE4 || c == 0xF6 ||
         c == 0xFC;
}

bool IsIdentCharA(char C) { return IsIdentCharW(static_cast<char16_t>(Unit(C))); }

// ---------------------------------------------------------------------------
// Code pages

char OemToAnsiChar(char C) { return static_cast<char>(kOemToAnsi[Unit(C)]); }
char AnsiToOemChar(char C) { return static_cast<char>(kAnsiToOem[Unit(C)]); }

void OemToAnsiShortStr(AnsiString& S) { OemToAnsiStr(S); }

void OemToAnsiStr(AnsiString& S) {
  for (char& c : S) c = OemToAnsiChar(c);
}

void AnsiToOemStr(AnsiString& S) {
  for (char& c : S) c = AnsiToOemChar(c);
}

void OemToAnsiPChar(char* S) {
  if (!S) return;
  for (; *S != 0; ++S) *S = OemToAnsiChar(*S);
}

void OemToAnsiWideStr(String& S) {
  for (char16_t& c : S)
    if (c < 256) c = kOemToAnsi[c];
}

void AnsiToOemWideStr(String& S) {
  for (char16_t& c : S)
    if (c < 256) c = kAnsiToOem[c];
}

// ---------------------------------------------------------------------------
// Positions, replacing, trimming

int CharPosFrom(char16_t C, StringView S, int Start) {
  if (Start < 1) Start = 1;
  for (size_t i = static_cast<size_t>(Start - 1); i < S.size(); ++i)
    if (S[i] == C) return static_cast<int>(i + 1);
  return 0;
}

int AnsiCharPosFrom(char C, std::string_view S, int Start) {
  if (Start < 1) Start = 1;
  for (size_t i = static_cast<size_t>(Start - 1); i < S.size(); ++i)
    if (S[i] == C) return static_cast<int>(i + 1);
  return 0;
}

int AnsiCharScanFrom(char C, std::string_view S, int Start) {
  const int p = AnsiCharPosFrom(C, S, Start);
  return p != 0 ? p : static_cast<int>(S.size()) + 1;
}

int PosFrom(StringView Sub, StringView S, int Offset) {
  if (Sub.empty()) return 0;
  if (Offset < 1) Offset = 1;
  if (static_cast<size_t>(Offset) > S.size()) return 0;
  const size_t p = S.find(Sub, static_cast<size_t>(Offset - 1));
  return p == StringView::npos ? 0 : static_cast<int>(p + 1);
}

int AnsiPosFrom(std::string_view Sub, std::string_view S, int Offset) {
  if (Sub.empty()) return 0;
  if (Offset < 1) Offset = 1;
  if (static_cast<size_t>(Offset) > S.size()) return 0;
  const size_t p = S.find(Sub, static_cast<size_t>(Offset - 1));
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

int CountSubStr(StringView Sub, StringView S) {
  int count = 0;
  int p = PosFrom(Sub, S, 1);
  while (p != 0) {
    ++count;
    p = PosFrom(Sub, S, p + 1);
  }
  return count;
}

int LastCharPos(char16_t C, StringView S) {
  const size_t p = S.rfind(C);
  return p == StringView::npos ? 0 : static_cast<int>(p + 1);
}

void ReplaceChar(String& S, char16_t OldChar, char16_t NewChar) {
  std::replace(S.begin(), S.end(), OldChar, NewChar);
}

void ReplaceCharBuf(char16_t* Buf, char16_t OldChar, char16_t NewChar) {
  if (!Buf) return;
  for (; *Buf != 0; ++Buf)
    if (*Buf == OldChar) *Buf = NewChar;
}

AnsiString TrimAnsiStr(std::string_view S) {
  size_t b = 0;
  size_t e = S.size();
  while (b < e && Unit(S[b]) < 33) ++b;
  while (e > b && Unit(S[e - 1]) < 33) --e;
  return AnsiString(S.substr(b, e - b));
}

AnsiString TrimRightAnsiStr(std::string_view S) {
  size_t e = S.size();
  while (e > 0 && Unit(S[e - 1]) < 33) --e;
  return AnsiString(S.substr(0, e));
}

AnsiString CopyAnsiChars(std::string_view Source, int Index, int Count) {
  if (Index < 1 || Count <= 0 || static_cast<size_t>(Index) > Source.size()) return {};
  return AnsiString(Source.substr(static_cast<size_t>(Index - 1), static_cast<size_t>(Count)));
}

String CopyWideChars(StringView Source, int Index, int Count) {
  if (Index < 1 || Count <= 0 || static_cast<size_t>(Index) > Source.size()) return {};
  return String(Source.substr(static_cast<size_t>(Index - 1), static_cast<size_t>(Count)));
}

int LineColumnToIndex(StringView Text, int Line, int Column) {
  if (Line < 1 || Column < 1) return -1;
  const size_t n = Text.size();
  size_t i = 0;
  for (int l = 1; l < Line; ++l) {
    while (i < n && Text[i] != u'\r' && Text[i] != u'\n') ++i;
    if (i >= n) return -1;  // no such line
    if (Text[i] == u'\r' && i + 1 < n && Text[i + 1] == u'\n') ++i;
    ++i;
  }
  size_t lineEnd = i;
  while (lineEnd < n && Text[lineEnd] != u'\r' && Text[lineEnd] != u'\n') ++lineEnd;
  if (static_cast<size_t>(Column) > lineEnd - i) return -1;
  return static_cast<int>(i) + Column;
}

// ---------------------------------------------------------------------------
// Items

bool ExtractNextItem(StringView S, char16_t Separator, char16_t Quote, String& Item, int& Pos) {
  Item.clear();
  const size_t n = S.size();
  if (Pos < 1) Pos = 1;
  size_t i = static_cast<size_t>(Pos - 1);
  if (i >= n) return false;
  while (i < n && IsWhite(S[i])) ++i;
  if (i >= n) {
    Pos = static_cast<int>(n) + 1;
    return false;
  }
  bool quotedItem = false;
  char16_t closer = 0;
  if (Quote != 0 && S[i] == Quote) {
    quotedItem = true;
    closer = CloserOf(Quote);
    ++i;
  }
  const size_t start = i;
  bool inQuote = quotedItem;
  while (i < n) {
    const char16_t c = S[i];
    if (quotedItem && c == closer) inQuote = !inQuote;
    else if (!inQuote && c == Separator) break;
    ++i;
  }
  size_t end = i;
  while (end > start && IsWhite(S[end - 1])) --end;
  if (quotedItem && end > start && S[end - 1] == closer) --end;
  Item.assign(S.substr(start, end - start));
  Pos = static_cast<int>(i < n ? i + 2 : n + 1);
  return true;
}

int ExtractNextNestedItem(StringView S, char16_t Separator, StringView Openers, String& Item,
                          int& Pos) {
  constexpr size_t kMaxDepth = 16;
  Item.clear();
  const size_t n = S.size();
  if (Pos < 1) Pos = 1;
  size_t i = static_cast<size_t>(Pos - 1);
  if (i >= n) {
    // A trailing separator leaves one empty last item.
    if (n > 0 && i == n && S[n - 1] == Separator) {
      Pos = static_cast<int>(n) + 2;
      return 1;
    }
    return 0;
  }
  while (i < n && IsWhite(S[i])) ++i;
  const size_t start = i;
  std::array<char16_t, kMaxDepth> closers{};
  size_t depth = 0;
  for (; i < n; ++i) {
    const char16_t c = S[i];
    if (depth == 0 && c == Separator) break;
    if (depth > 0 && c == closers[depth - 1]) {
      --depth;
    } else if (Openers.find(c) != StringView::npos) {
      if (depth == kMaxDepth) return -1;  // nested deeper than supported
      closers[depth++] = CloserOf(c);
    }
  }
  if (depth > 0) return -1;
  size_t end = i;
  while (end > start && IsWhite(S[end - 1])) --end;
  Item.assign(S.substr(start, end - start));
  Pos = static_cast<int>(i < n ? i + 2 : n + 1);
  return 1;
}

void SplitItemsToList(StringView S, char16_t Separator, char16_t Quote,
                      std::vector<String>& List) {
  int pos = 1;
  String item;
  while (ExtractNextItem(S, Separator, Quote, item, pos)) List.push_back(item);
}

String JoinItems(const std::vector<String>& List, char16_t Separator, char16_t Quote) {
  String out;
  for (size_t i = 0; i < List.size(); ++i) {
    if (i > 0 && Separator != 0) out.push_back(Separator);
    if (Quote != 0) out.push_back(Quote);
    out += List[i];
    if (Quote != 0) out.push_back(Quote);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Numbers

String FloatToPlainStr(double Value) {
  const char16_t sep = platform::rtl::FormatSettings().DecimalSeparator;
  if (!std::isfinite(Value)) return platform::rtl::FloatToStr(Value);
  std::string text;
  if (Value == std::trunc(Value)) {
    text = FixedText(Value, 0);
  } else {
    // Digits before the point in an 11-decimal rendering; a lone "0" has none.
    const std::string first = FixedText(std::fabs(Value), 11);
    const size_t point = first.find('.');
    int intDigits = static_cast<int>(point == std::string::npos ? first.size() : point);
    if (intDigits == 1 && first[0] == '0') intDigits = 0;
    text = FixedText(Value, std::clamp(15 - intDigits, 0, 15));
    if (text.find('.') != std::string::npos) {
      while (!text.empty() && text.back() == '0') text.pop_back();
      if (!text.empty() && text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
  }
  String out = platform::rtl::AsciiToString(text);
  std::replace(out.begin(), out.end(), u'.', sep);
  return out;
}

String FloatToStrDot(double Value) {
  return platform::rtl::FloatToStr(Value, InvariantFormatSettings());
}

bool TryAnsiStrToFloatDot(std::string_view S, double& Value) {
  return ParseDotFloat(S, true, Value);
}

bool TryStrToFloatDot(StringView S, double& Value) {
  bool ascii = false;
  const std::string a = WideToAscii(S, ascii);
  return ascii && ParseDotFloat(a, true, Value);
}

double StrToFloatDot(StringView S) {
  double v = 0;
  if (!TryStrToFloatDot(S, v)) throw EConvertError(Format(u"Invalid double: \"%s\"", {S}));
  return v;
}

double AnsiStrToFloatDot(std::string_view S) {
  double v = 0;
  if (!TryAnsiStrToFloatDot(S, v)) {
    throw EConvertError(
        Format(u"Invalid double: \"%s\"", {platform::rtl::AnsiToString(S, 0)}));
  }
  return v;
}

double ValAnsiStrToFloat(std::string_view S) {
  double v = 0;
  if (!ParseDotFloat(S, false, v)) {
    throw EConvertError(Format(u"%s is not a valid floating point number",
                               {platform::rtl::AnsiToString(S, 0)}));
  }
  return v;
}

bool TryShortStrToInt(std::string_view S, int32_t& Value) {
  int64_t v = 0;
  if (!platform::rtl::TryStrToInt64(platform::rtl::AnsiToString(S, 0), v)) return false;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  Value = static_cast<int32_t>(v);
  return true;
}

bool TryTextToInt64(StringView S, int64_t& Value) {
  return platform::rtl::TryStrToInt64(S, Value);
}

namespace {
template <class Str>
Str RandomLetters(int minLen, int maxLen) {
  if (minLen < 0) minLen = 0;
  if (maxLen < minLen) maxLen = minLen;
  // 0 .. INT32_MAX spans one value more than an int holds: that one span is
  // drawn by scaling a random fraction.
  const int64_t span = int64_t{maxLen} - minLen + 1;
  const int64_t extra =
      span <= INT32_MAX
          ? platform::rtl::Random(static_cast<int32_t>(span))
          : std::min(static_cast<int64_t>(platform::rtl::RandomFloat() * static_cast<double>(span)),
                     span - 1);
  const int64_t length = minLen + extra;
  Str s(static_cast<size_t>(length), 'a');
  for (auto& c : s) c = static_cast<typename Str::value_type>('a' + platform::rtl::Random(26));
  return s;
}
}  // namespace

String RandomLowerCaseStr(int MinLen, int MaxLen) { return RandomLetters<String>(MinLen, MaxLen); }

AnsiString RandomLowerCaseAnsiStr(int MinLen, int MaxLen) {
  return RandomLetters<AnsiString>(MinLen, MaxLen);
}

// ---------------------------------------------------------------------------
// Wide buffers

int WideStrLen(const char16_t* S) { return MeasureZ(S); }

char16_t* WideStrCopy(char16_t* Dest, const char16_t* Source) {
  const int n = MeasureZ(Source);
  std::copy(Source, Source + n, Dest);
  Dest[n] = 0;
  return Dest;
}

char16_t* WideStrLCopy(char16_t* Dest, const char16_t* Source, int MaxLen) {
  int i = 0;
  if (Source)
    for (; i < MaxLen && Source[i] != 0; ++i) Dest[i] = Source[i];
  Dest[i] = 0;
  return Dest;
}

bool IsEmptyWideBuf(const char16_t* S) { return S == nullptr || *S == 0; }

char16_t* StrToWideBuf(char16_t* Dest, StringView S) {
  std::copy(S.begin(), S.end(), Dest);
  Dest[S.size()] = 0;
  return Dest;
}

char16_t* StrToWideBufMax(char16_t* Dest, StringView S, int MaxLen) {
  const size_t n = std::min(S.size(), static_cast<size_t>(std::max(MaxLen, 0)));
  std::copy(S.begin(), S.begin() + static_cast<std::ptrdiff_t>(n), Dest);
  Dest[n] = 0;
  return Dest;
}

void WideBufToShortStr(AnsiString& Dest, const char16_t* Source, int MaxLen) {
  Dest.clear();
  const int limit = std::min(MaxLen, 255);
  if (!Source) return;
  for (int i = 0; i < limit && Source[i] != 0; ++i)
    Dest.push_back(static_cast<char>(Source[i] & 0xFF));
}

void StrToShortStr(AnsiString& Dest, StringView Source, int MaxLen) {
  Dest.clear();
  const size_t limit = static_cast<size_t>(std::clamp(MaxLen, 0, 255));
  for (size_t i = 0; i < limit && i < Source.size() && Source[i] != 0; ++i)
    Dest.push_back(static_cast<char>(Source[i] & 0xFF));
}

char* WideBufToAnsiBuf(char* Dest, const char16_t* Source, int MaxLen) {
  int i = 0;
  if (Source)
    for (; i < MaxLen && Source[i] != 0; ++i) Dest[i] = static_cast<char>(Source[i] & 0xFF);
  Dest[i] = 0;
  return Dest;
}

char* StrToAnsiBuf(char* Dest, StringView S) {
  size_t i = 0;
  for (; i < S.size(); ++i) Dest[i] = static_cast<char>(S[i] & 0xFF);
  Dest[i] = 0;
  return Dest;
}

char* StrToAnsiBufMax(char* Dest, StringView S, int MaxLen) {
  size_t i = 0;
  const size_t limit = std::min(S.size(), static_cast<size_t>(std::max(MaxLen, 0)));
  for (; i < limit && S[i] != 0; ++i) Dest[i] = static_cast<char>(S[i] & 0xFF);
  Dest[i] = 0;
  return Dest;
}

}  // namespace engine

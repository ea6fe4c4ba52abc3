// Index descriptions, index-name rules and link texts of the table
// component.
#include "engine/client/components/QvlDataSetTable.h"

#include "platform/os/Path.h"

namespace engine::components::table_text {

using platform::rtl::LowerCase;
using platform::rtl::SameText;
using platform::rtl::Trim;

// Translates between semicolon-separated field lists and the textual index form, such as
// ${A},-${B}, where a minus marks a descending field. SplitGrouped does the cutting for both
// directions: a separator counts only outside the marks, the marks stay in the item, and items are
// trimmed and dropped when empty. Equal marks toggle between inside and outside, while different
// ones nest. An opening mark without its closing one keeps the rest of the text in one item.
std::vector<String> SplitGrouped(StringView Text, char16_t Separator, char16_t Open, char16_t Close) {
  std::vector<String> items;
  String current;
  int32_t depth = 0;
  const bool sameMark = Open == Close;
  auto flush = [&] {
    String item = Trim(current);
    if (!item.empty()) items.push_back(std::move(item));
    current.clear();
  };
  for (const char16_t c : Text) {
    if (sameMark && c == Open) {
      depth = depth == 0 ? 1 : 0;
    } else if (c == Open) {
      ++depth;
    } else if (c == Close && depth > 0) {
      --depth;
    } else if (c == Separator && depth == 0) {
      flush();
      continue;
    }
    current += c;
  }
  flush();
  return items;
}

namespace {

String Unquoted(const String& Name) {
  if (Name.size() >= 2 && Name.front() == u'"' && Name.back() == u'"') return Name.substr(1, Name.size() - 2);
  return Name;
}

// Quotes are taken off the listed names only, so the caller passes Name already unquoted.
bool Contains(const std::vector<String>& Names, StringView Name) {
  return std::any_of(Names.begin(), Names.end(), [&](const String& n) { return SameText(Unquoted(n), Name); });
}

}  // namespace

// Fields A;B with DescFields B give ${A},-${B}. An expression index yields its expression in
// parentheses instead, or Fields when Expression is empty.
String IndexDescription(StringView Fields, StringView DescFields, platform::data::TIndexOptions Options,
                        StringView Expression) {
  if ((Options & platform::data::ixExpression) != 0) {
    return u"(" + String(Expression.empty() ? Fields : Expression) + u")";
  }
  const std::vector<String> descending = SplitGrouped(DescFields, u';', u'"', u'"');
  String text;
  for (const String& item : SplitGrouped(Fields, u';', u'"', u'"')) {
    const String name = Unquoted(item);
    if (!text.empty()) text += u',';
    text += Contains(descending, name) ? u"-${" : u"${";
    text += name;
    text += u'}';
  }
  return text;
}

// Reduces ${Name}, {Name} and $Name alike to Name. The dollar goes first because the brace test
// looks at the first character.
String StripFieldMarkers(StringView Item) {
  String name = Trim(Item);
  if (!name.empty() && name.front() == u'$') name.erase(0, 1);
  if (name.size() >= 2 && name.front() == u'{' && name.back() == u'}') name = name.substr(1, name.size() - 2);
  return name;
}

TParsedIndexDesc ParseIndexDescription(StringView Desc) {
  TParsedIndexDesc parsed;
  const String text = Trim(Desc);
  if (text.empty()) return parsed;
  if (text.front() == u'(') {
    parsed.IsExpression = true;
    // The last closing parenthesis ends the expression, so inner ones survive: (Upper(A)) gives
    // Upper(A). Without one, everything after the opening is taken.
    const size_t close = text.rfind(u')');
    parsed.Expression = close != String::npos && close > 0 ? text.substr(1, close - 1) : text.substr(1);
    return parsed;
  }
  for (String item : SplitGrouped(text, u',', u'{', u'}')) {
    bool descending = false;
    // front() is valid because SplitGrouped returns no empty items.
    if (item.front() == u'-') {
      descending = true;
      item.erase(0, 1);
    }
    const String name = StripFieldMarkers(item);
    if (!parsed.Fields.empty()) parsed.Fields += u';';
    parsed.Fields += name;
    if (descending) {
      if (!parsed.DescFields.empty()) parsed.DescFields += u';';
      parsed.DescFields += name;
    }
  }
  return parsed;
}

bool IsEngineOwnedIndexName(StringView Name) {
  const String name = LowerCase(Name);
  auto endsWith = [&](StringView tail) {
    return name.size() >= tail.size() && StringView(name).substr(name.size() - tail.size()) == tail;
  };
  if (name.rfind(u"sys_", 0) == 0) return true;
  if (endsWith(u".id") || endsWith(u".inr")) return true;
  // Accepts .in plus one digit from 1 to 9: Orders.IN3 matches, Orders.in0 and Orders.in12 do not.
  return name.size() >= 4 && name[name.size() - 1] >= u'1' && name[name.size() - 1] <= u'9' &&
         StringView(name).substr(name.size() - 4, 3) == u".in";
}

String IndexNameWithoutExt(StringView Name) {
  const String ext = platform::os::ExtractFileExt(Name);
  // Other extensions count as part of the index name and stay.
  if (SameText(ext, u".ind") || SameText(ext, u".qvli")) return String(Name.substr(0, Name.size() - ext.size()));
  return String(Name);
}

// A;B becomes $A,$B. Quotes around a name are kept here, unlike in IndexDescription.
String LinkFieldList(StringView Names) {
  String text;
  for (const String& name : SplitGrouped(Names, u';', u'"', u'"')) {
    if (!text.empty()) text += u',';
    text += u'$';
    text += name;
  }
  return text;
}

}  // namespace engine::components::table_text

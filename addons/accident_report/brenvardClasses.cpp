// The accident reports of the add-on: loading them from the report query
// and its form-data documents, and the value conversions of the report.
#include "addons/accident_report/brenvardClasses.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "addons/accident_report/AnnouncementXML.h"
#include "framework/xml/Xpath.h"
#include "platform/data/DataSet.h"
#include "platform/data/Fields.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Variant.h"
#include "platform/xml/XmlDocument.h"

namespace brenvard {

using platform::rtl::LowerCase;
using platform::rtl::UpperCase;

// Loads report rows and their form-data documents into case-insensitive dictionaries and converts
// stored values into the texts and numbers a report needs. A list load builds one report per query
// row; each report copies fixed columns into its members, then fills its own dictionary from all
// columns and from the document's properties. Lookups on a report and on the list share one
// function, but the list's dictionary is separate and a load leaves it alone. Inside a dictionary
// the vector holds the entries and the index maps lower-cased keys to vector positions, so both
// must change together.
void TValueDictionary::AddOrSetValue(StringView aKey, StringView aValue) {
  const auto [it, added] = FIndex.try_emplace(LowerCase(aKey), FEntries.size());
  if (added)
    FEntries.emplace_back(String(aKey), String(aValue));
  else
    FEntries[it->second].second = String(aValue);
}

// On a miss aValue keeps what it held, so callers have to look at the result before using it.
bool TValueDictionary::TryGetValue(StringView aKey, String& aValue) const {
  const auto it = FIndex.find(LowerCase(aKey));
  if (it == FIndex.end()) return false;
  aValue = FEntries[it->second].second;
  return true;
}

bool TValueDictionary::ContainsKey(StringView aKey) const { return FIndex.contains(LowerCase(aKey)); }

void TValueDictionary::Clear() {
  FEntries.clear();
  FIndex.clear();
}

// aFn must not add to or clear this dictionary, since that would invalidate the running loop over
// the vector.
void TValueDictionary::ForEach(const std::function<bool(StringView aKey, StringView aValue)>& aFn) const {
  for (const auto& [key, value] : FEntries)
    if (!aFn(key, value)) return;
}

String DictionaryValue(const TValueDictionary& aValues, StringView aString, int32_t aMaxLength) {
  String value;
  if (!aValues.TryGetValue(aString, value)) return String();
  // The test for a positive limit comes first because a negative one would become a huge size_t.
  // "abcdef" with 4 gives "abcd"; with 0 or -1 it stays whole.
  if (aMaxLength > 0 && value.size() > static_cast<size_t>(aMaxLength)) value.resize(static_cast<size_t>(aMaxLength));
  return value;
}

void TAnnouncementInformation::GetFromQuery(platform::data::TDataSet* aQuery) {
  if (aQuery == nullptr) return;
  FGUID = aQuery->FieldByName(u"formguid").AsString();
  FFormData = aQuery->FieldByName(u"formdata").AsString();
  FPupilGUID = aQuery->FieldByName(u"pupilguid").AsString();
  FPupilKl = aQuery->FieldByName(u"kl").AsString();
  FPupilVName = aQuery->FieldByName(u"vname").AsString();
  FPupilNName = aQuery->FieldByName(u"nname").AsString();
  FDateCreated = aQuery->FieldByName(u"date_created").AsDateTime();
  FDateChanged = aQuery->FieldByName(u"date_changed").AsDateTime();
  FLogin = aQuery->FieldByName(u"login").AsString();

  // Without this a second load into the same object would keep keys that the new row does not
  // have.
  FValues.Clear();
  const platform::data::TFields& fields = aQuery->Fields();
  for (int32_t i = 0; i < fields.Count(); ++i) {
    const platform::data::TField& field = fields[i];
    // Every column gets a key, including those already copied into members: "kl" is found as
    // PUPIL_KL.
    FValues.AddOrSetValue(u"PUPIL_" + UpperCase(field.FieldName()), field.AsString());
  }

  // The text is already decoded: a declared encoding must not decode it again.
  const platform::xml::IXmlDocument document = LoadXmlText(FFormData);
  const platform::xml::IXmlNode root = document->DocumentElement();
  // The FORM_ prefix keeps form properties apart from columns of the same name. A property named
  // "ort" with the value "Hof" becomes FORM_ORT = "Hof"; if a name occurs twice, the later
  // property wins.
  for (const platform::xml::IXmlNode& property : framework::TXPath::SelectNodes(root, u"//data/property")) {
    FValues.AddOrSetValue(u"FORM_" + UpperCase(framework::TXPath::SelectNodeText(property, u"@name")),
                          framework::TXPath::SelectNodeText(property, u"value"));
  }
}

String TAnnouncementInformation::GetValue(StringView aString, int32_t aMaxLength) const {
  return DictionaryValue(FValues, aString, aMaxLength);
}

String TAnnouncementInformation::DisplayName() const {
  return platform::rtl::Format(u"%s, %s (%s)", {FPupilNName, FPupilVName, FPupilKl});
}

void TAnnouncementList::GetFromQuery(platform::data::TDataSet* aQuery) {
  // A row that cannot be read leaves the reports before in place: the form's
  // list still points at them.
  std::vector<std::unique_ptr<TAnnouncementInformation>> items;
  if (aQuery != nullptr) {
    // The cursor may stand anywhere after earlier use, so the load rewinds it and leaves it at the
    // end.
    aQuery->First();
    while (!aQuery->Eof()) {
      items.push_back(std::make_unique<TAnnouncementInformation>());
      items.back()->GetFromQuery(aQuery);
      aQuery->Next();
    }
  }
  // This frees the previous reports; pointers and references to them are invalid from here on.
  FItems = std::move(items);
}

// The reference stays valid while the list grows, because each report is its own allocation; Clear
// or the next load ends it.
TAnnouncementInformation& TAnnouncementList::New() {
  FItems.push_back(std::make_unique<TAnnouncementInformation>());
  return *FItems.back();
}

String TAnnouncementList::GetValue(StringView aString, int32_t aMaxLength) const {
  return DictionaryValue(FValues, aString, aMaxLength);
}

String TAnnouncementList::GetNationality(StringView aValue) const {
  String code;
  // "deutsch" is looked up as NAT_DEUTSCH. A stored code is returned as it is, even an empty one;
  // the fallback covers a missing key only.
  if (FValues.TryGetValue(u"NAT_" + UpperCase(aValue), code)) return code;
  return u"0999";
}

String TDRELHelper::BooleanTo12(bool aBoolean) { return aBoolean ? u"1" : u"2"; }

String TDRELHelper::BooleanToJN(bool aBoolean) { return aBoolean ? u"j" : u"n"; }

String TDRELHelper::ExpandStringLeft(StringView aString, StringView aFillString, int32_t aLength) {
  String result(aString);
  // An empty fill text would never lengthen the result and the loop below would not end. "7"
  // filled with "0" to 3 becomes "007"; a longer fill goes in whole, so "7" with "ab" to 4 ends as
  // "abab7".
  if (result.empty() || aFillString.empty()) return result;
  while (result.size() < static_cast<size_t>(std::max(aLength, 0))) result.insert(0, aFillString);
  return result;
}

namespace {

// Year, month and day of a date text in the user's format; false when the
// text is no date.
bool DecodeDateText(StringView aStringDate, int32_t& aYear, int32_t& aMonth, int32_t& aDay) {
  try {
    const TDateTime value = platform::rtl::StrToDateTime(aStringDate, platform::rtl::FormatSettings());
    // The whole part of the value counts days and the fraction is the time of day, so 45000.75 is
    // reduced to day 45000.
    platform::rtl::CivilFromDays(static_cast<int64_t>(std::floor(value)), aYear, aMonth, aDay);
    return true;
  } catch (const platform::rtl::Exception&) {
    // EConvertError, or a range error of a date outside the calendar.
    return false;
  }
}

}  // namespace

int32_t TDRELHelper::ExtractDay(StringView aStringDate) {
  int32_t year = 0, month = 0, day = 0;
  return DecodeDateText(aStringDate, year, month, day) ? day : 0;
}

int32_t TDRELHelper::ExtractMonth(StringView aStringDate) {
  int32_t year = 0, month = 0, day = 0;
  return DecodeDateText(aStringDate, year, month, day) ? month : 0;
}

int32_t TDRELHelper::ExtractYear(StringView aStringDate) {
  int32_t year = 0, month = 0, day = 0;
  return DecodeDateText(aStringDate, year, month, day) ? year : 0;
}

String TDRELHelper::FormatValue(StringView aFmt, int32_t aValue, bool aEmptyIfNull) {
  if (aValue == 0 && aEmptyIfNull) return String();
  return platform::data::FormatFloat(aFmt, aValue);
}

int32_t TDRELHelper::ToInteger(StringView aString, int32_t aDefault) {
  size_t i = 0;
  while (i < aString.size() && aString[i] == u' ') ++i;
  bool negative = false;
  // One sign is accepted and must be followed directly by digits: "- 5" gives the default because
  // of the blank.
  if (i < aString.size() && (aString[i] == u'+' || aString[i] == u'-')) negative = aString[i++] == u'-';
  // Catches empty text, blanks only and a lone sign, which would otherwise read as 0.
  if (i == aString.size()) return aDefault;
  int64_t value = 0;
  for (; i < aString.size(); ++i) {
    const char16_t c = aString[i];
    if (c < u'0' || c > u'9') return aDefault;
    value = value * 10 + (c - u'0');
    // Checking after each digit keeps the 64-bit value from overflowing on long input. The limit
    // is one above the 32-bit maximum so that 2147483648 survives until the sign is applied.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return aDefault;
  }
  if (negative) value = -value;
  // -2147483648 passes here, while 2147483648 without a minus sign gives the default.
  if (value > std::numeric_limits<int32_t>::max()) return aDefault;
  return static_cast<int32_t>(value);
}

}  // namespace brenvard

// The accident reports of the add-on: one report with all its values under
// uniform keys, the list of reports with the value dictionary they share,
// and the small conversions of stored values into the report's codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/rtl/DateTime.h"
#include "platform/rtl/String.h"

namespace platform::data {
class TDataSet;
}

namespace brenvard {

using platform::rtl::String;
using platform::rtl::StringView;
using platform::rtl::TDateTime;

// String to string; keys compare and hash after lower-casing, so a later
// AddOrSetValue with a key that differs only in case replaces the value (the
// key keeps its first spelling and its place). Entries are walked in the
// order in which their keys were first added.
class TValueDictionary {
 public:
  void AddOrSetValue(StringView aKey, StringView aValue);
  bool TryGetValue(StringView aKey, String& aValue) const;
  bool ContainsKey(StringView aKey) const;
  void Clear();
  size_t Count() const { return FEntries.size(); }
  // Calls aFn with key and value of each entry in insertion order until it
  // returns false.
  void ForEach(const std::function<bool(StringView aKey, StringView aValue)>& aFn) const;

 private:
  std::vector<std::pair<String, String>> FEntries;
  std::unordered_map<String, size_t> FIndex;  // lower-cased key -> entry
};

// A value of a dictionary: empty when the key is absent, else cut to its
// first aMaxLength characters when aMaxLength > 0.
String DictionaryValue(const TValueDictionary& aValues, StringView aString, int32_t aMaxLength);

// One report: a row of the report query plus the properties of its form data.
class TAnnouncementInformation {
 public:
  // Loads the current row of aQuery; nothing happens when aQuery is null.
  // A missing column raises the data set's error, form data that is no XML
  // the XML reader's.
  void GetFromQuery(platform::data::TDataSet* aQuery);
  String GetValue(StringView aString, int32_t aMaxLength) const;

  // "last name, first name (class)".
  String DisplayName() const;

  const String& FormData() const { return FFormData; }
  void SetFormData(StringView aValue) { FFormData = String(aValue); }
  const String& PupilGUID() const { return FPupilGUID; }
  const String& GUID() const { return FGUID; }
  TDateTime DateCreated() const { return FDateCreated; }
  const String& PupilVName() const { return FPupilVName; }
  const String& Login() const { return FLogin; }
  const String& PupilNName() const { return FPupilNName; }
  const String& PupilKl() const { return FPupilKl; }
  TDateTime DateChanged() const { return FDateChanged; }
  TValueDictionary& Values() { return FValues; }
  const TValueDictionary& Values() const { return FValues; }

 private:
  String FFormData;
  String FPupilGUID;
  String FGUID;
  TDateTime FDateCreated = 0;
  String FPupilVName;
  String FLogin;
  String FPupilNName;
  String FPupilKl;
  TDateTime FDateChanged = 0;
  TValueDictionary FValues;
};

// The reports in query order and the values they all share (constants,
// nationality codes, field captions, school data).
class TAnnouncementList {
 public:
  // Frees the reports (Values stays), then loads one report per row of
  // aQuery from its first row on; a null aQuery leaves the list empty.
  void GetFromQuery(platform::data::TDataSet* aQuery);
  // A new report appended to the list.
  TAnnouncementInformation& New();
  String GetValue(StringView aString, int32_t aMaxLength) const;
  // The code stored for a nationality, "0999" when there is none.
  String GetNationality(StringView aValue) const;

  void Clear() { FItems.clear(); }
  size_t Count() const { return FItems.size(); }
  TAnnouncementInformation& operator[](size_t aIndex) const { return *FItems.at(aIndex); }
  TValueDictionary& Values() { return FValues; }
  const TValueDictionary& Values() const { return FValues; }

 private:
  std::vector<std::unique_ptr<TAnnouncementInformation>> FItems;
  TValueDictionary FValues;
};

// Conversions of stored values into the codes of the report; no state.
class TDRELHelper {
 public:
  TDRELHelper() = delete;
  static String BooleanTo12(bool aBoolean);
  static String BooleanToJN(bool aBoolean);
  // aFillString put in front until the text has aLength characters; an
  // empty text stays empty.
  static String ExpandStringLeft(StringView aString, StringView aFillString, int32_t aLength);
  // Parts of a date in the user's format; 0 when the text is no date.
  static int32_t ExtractDay(StringView aStringDate);
  static int32_t ExtractMonth(StringView aStringDate);
  static int32_t ExtractYear(StringView aStringDate);
  // aValue by the number pattern aFmt ("0000": at least four digits); empty
  // for 0 when aEmptyIfNull.
  static String FormatValue(StringView aFmt, int32_t aValue, bool aEmptyIfNull);
  // The text as a whole number (blanks and a sign allowed), else aDefault.
  static int32_t ToInteger(StringView aString, int32_t aDefault);
};

}  // namespace brenvard

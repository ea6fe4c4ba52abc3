// Database options (table _options) and automatic numbers (table _num) of
// the data environment on the engine: typed option values with defaults,
// counters with digits, prefix and suffix, and the tokens those may hold.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlQuery.h"
#include "framework/data/uQZDE_Qvl.h"
#include "platform/data/Fields.h"
#include "platform/rtl/Random.h"

namespace framework {

using engine::components::TQvlQuery;
using platform::rtl::IntToStr;
using platform::rtl::QuotedStr;
using platform::rtl::SameText;
using platform::rtl::TDateTime;

namespace {

String OptionSelect(StringView aColumn, StringView aID) {
  return u"SELECT [" + String(aColumn) + u"] FROM [_options] WHERE [id]=" + QuotedStr(aID);
}

String OptionUpdate(StringView aColumn, StringView aID) {
  return u"UPDATE [_options] SET [" + String(aColumn) + u"]=:P1 WHERE [id]=" + QuotedStr(aID);
}

String CounterWhere(StringView aTable, StringView aField) {
  return u" WHERE [table]=" + QuotedStr(aTable) + u" AND [field]=" + QuotedStr(aField);
}

// Every occurrence of aPattern in any case replaced by aValue; case mapping
// is per code point, so positions in the upper-case copy hold in aText.
String ReplaceAllIgnoreCase(StringView aText, StringView aPattern, StringView aValue) {
  if (aPattern.empty()) return String(aText);
  const String upperText = platform::rtl::UpperCase(aText);
  const String upperPattern = platform::rtl::UpperCase(aPattern);
  String out;
  size_t from = 0;
  for (size_t at; (at = upperText.find(upperPattern, from)) != String::npos; from = at + aPattern.size()) {
    out.append(aText.substr(from, at - from));
    out.append(aValue);
  }
  out.append(aText.substr(from));
  return out;
}

// Each occurrence of aToken (exact case) replaced by its own fresh draw.
void ReplaceRandom(String& aText, StringView aToken, char16_t aFirst, int32_t aRange) {
  for (size_t at; (at = aText.find(aToken)) != String::npos;) {
    aText.replace(at, aToken.size(), 1, static_cast<char16_t>(aFirst + platform::rtl::Random(aRange)));
  }
}

struct TTokenItem {
  String Name;
  String Value;
};

// name=value items separated by commas only; an item in double quotes may
// hold commas (a doubled quote inside stands for one). Items without "="
// name nothing and are left out.
std::vector<TTokenItem> ParseCommaText(StringView aText) {
  std::vector<String> items;
  String current;
  bool quoted = false;
  for (size_t i = 0; i < aText.size(); ++i) {
    const char16_t c = aText[i];
    if (c == u'"') {
      if (quoted && i + 1 < aText.size() && aText[i + 1] == u'"') {
        current.push_back(u'"');
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == u',' && !quoted) {
      items.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty() || !items.empty()) items.push_back(std::move(current));
  std::vector<TTokenItem> out;
  for (const String& item : items) {
    const size_t eq = item.find(u'=');
    if (eq == String::npos || eq == 0) continue;
    out.push_back({item.substr(0, eq), item.substr(eq + 1)});
  }
  return out;
}

String TwoDigits(int32_t aValue) {
  const String text = IntToStr(aValue % 100);
  return text.size() < 2 ? u"0" + text : text;
}

// The formatted number: digits < 0 leave the number out, else it is padded
// with zeros to at least that many characters.
String FormatNumber(int32_t aNumber, int32_t aDigitCount) {
  if (aDigitCount < 0) return String();
  String text = IntToStr(aNumber);
  if (static_cast<int64_t>(text.size()) < aDigitCount) text.insert(0, static_cast<size_t>(aDigitCount) - text.size(), u'0');
  return text;
}

// A transaction of the read-write component, ended on every way out:
// committed when asked, else rolled back (errors of the roll-back are
// dropped, the first failure is the one to report). Inside a transaction
// the caller already runs, nothing is started or ended here: the caller's
// transaction keeps the write lock until it ends.
class TTransactionScope {
 public:
  explicit TTransactionScope(engine::components::TQvlDatabase& aDatabase)
      : FDatabase(aDatabase), FOpen(!aDatabase.InTransaction()) {
    if (FOpen) FDatabase.StartTransaction();
  }
  TTransactionScope(const TTransactionScope&) = delete;
  TTransactionScope& operator=(const TTransactionScope&) = delete;
  ~TTransactionScope() {
    if (FOpen) {
      try {
        FDatabase.Rollback();
      } catch (...) {
      }
    }
  }
  void Commit() {
    if (!FOpen) return;
    FDatabase.Commit();
    FOpen = false;
  }

 private:
  engine::components::TQvlDatabase& FDatabase;
  bool FOpen;
};

}  // namespace

// ---------------------------------------------------------------- options

int32_t TQZDEnvironment_QVL::OptionGetInt(StringView aID, int32_t aStdIntValue) {
  const Variant value = GetScalar(OptionSelect(u"intvalue", aID), u"");
  return value.IsClear() ? aStdIntValue : value.AsInteger();
}

double TQZDEnvironment_QVL::OptionGetFloat(StringView aID, double aStdFloatValue) {
  const Variant value = GetScalar(OptionSelect(u"floatvalue", aID), u"");
  return value.IsClear() ? aStdFloatValue : value.AsDouble();
}

TDateTime TQZDEnvironment_QVL::OptionGetDate(StringView aID, TDateTime aStdDateValue) {
  const Variant value = GetScalar(OptionSelect(u"datevalue", aID), u"");
  return value.IsClear() ? aStdDateValue : value.AsDateTime();
}

String TQZDEnvironment_QVL::OptionGetString(StringView aID, StringView aStdStrValue) {
  const Variant value = GetScalar(OptionSelect(u"strvalue", aID), u"");
  return value.IsClear() ? String(aStdStrValue) : value.AsString();
}

String TQZDEnvironment_QVL::OptionGetText(StringView aID, StringView aStdTextValue) {
  const Variant value = GetScalar(OptionSelect(u"textvalue", aID), u"");
  return value.IsClear() ? String(aStdTextValue) : value.AsString();
}

namespace {

void CheckOptionRights(const TQZDEUserInfo_QVL& aUser, StringView aTable, StringView aMessage) {
  if (aUser.GetTableAccessType(aTable) != qztaFull) throw EQZDEError(String(aMessage));
}

constexpr const char16_t* kNoOptionRights = u"Keine Berechtigung zum Ändern der Optionen.";
constexpr const char16_t* kNoOptionRightsShort = u"Keine Berechtigung zum Ändern der Optionen";

}  // namespace

void TQZDEnvironment_QVL::OptionSetInt(StringView aID, int32_t aIntValue) {
  CheckOptionRights(*FUserInfo, u"_options", kNoOptionRights);
  EnsureOptionRow(aID, true);
  ExecSQL(OptionUpdate(u"intvalue", aID), {Variant(aIntValue)});
}

void TQZDEnvironment_QVL::OptionSetFloat(StringView aID, double aFloatValue) {
  CheckOptionRights(*FUserInfo, u"_options", kNoOptionRights);
  EnsureOptionRow(aID, true);
  ExecSQL(OptionUpdate(u"floatvalue", aID), {Variant(aFloatValue)});
}

void TQZDEnvironment_QVL::OptionSetDate(StringView aID, TDateTime aDateValue) {
  CheckOptionRights(*FUserInfo, u"_options", kNoOptionRightsShort);
  EnsureOptionRow(aID, true);
  ExecSQL(OptionUpdate(u"datevalue", aID), {Variant::FromDate(aDateValue)});
}

void TQZDEnvironment_QVL::OptionSetString(StringView aID, StringView aStrValue) {
  CheckOptionRights(*FUserInfo, u"_options", kNoOptionRights);
  EnsureOptionRow(aID, true);
  ExecSQL(OptionUpdate(u"strvalue", aID), {Variant(String(aStrValue))});
}

void TQZDEnvironment_QVL::OptionSetText(StringView aID, StringView aTextValue) {
  CheckOptionRights(*FUserInfo, u"_options", kNoOptionRights);
  EnsureOptionRow(aID, true);
  ExecSQL(OptionUpdate(u"textvalue", aID), {Variant(String(aTextValue))});
}

bool TQZDEnvironment_QVL::EnsureOptionRow(StringView aID, bool aCreate) {
  if (SameText(GetScalarAsString(OptionSelect(u"id", aID), u""), aID)) return true;
  if (!aCreate) return false;
  return ExecSQL(u"INSERT INTO [_options] ([id]) VALUES (" + QuotedStr(aID) + u")") == 1;
}

// ------------------------------------------------------ automatic numbers

namespace {

// The counter's row, opened on the read-write component.
std::unique_ptr<TQvlQuery> OpenCounter(TQZDEnvironment_QVL& aEnv, StringView aTable, StringView aField) {
  auto query = std::make_unique<TQvlQuery>();
  aEnv.OpenQuery(u"SELECT * FROM [_num]" + CounterWhere(aTable, aField), query.get(), true);
  return query;
}

}  // namespace

bool TQZDEnvironment_QVL::AutoNumberExists(StringView aTable, StringView aField) {
  CheckDataBase();
  return !OpenCounter(*this, aTable, aField)->IsEmpty();
}

void TQZDEnvironment_QVL::AutoNumberGetFormat(StringView aTable, StringView aField, int32_t& aNextNumber,
                                              int32_t& aDigitCount, String& aPrefix, String& aSuffix) {
  CheckDataBase();
  aNextNumber = 1;
  aDigitCount = 0;
  aPrefix.clear();
  aSuffix.clear();
  const auto query = OpenCounter(*this, aTable, aField);
  query->First();
  if (query->Eof()) return;
  const int32_t nextNumber = query->FieldByName(u"nextnum").AsInteger();
  const int32_t digitCount = query->FieldByName(u"digits").AsInteger();
  String prefix = query->FieldByName(u"prefix").AsString();
  String suffix = query->FieldByName(u"suffix").AsString();
  query->Next();
  if (!query->Eof()) return;  // more than one row: the defaults
  aNextNumber = nextNumber;
  aDigitCount = digitCount;
  aPrefix = std::move(prefix);
  aSuffix = std::move(suffix);
}

void TQZDEnvironment_QVL::AutoNumberSetFormat(StringView aTable, StringView aField, int32_t aNextNumber,
                                              int32_t aDigitCount, StringView aPrefix, StringView aSuffix) {
  CheckOptionRights(*FUserInfo, u"_num", kNoOptionRightsShort);
  const String where = CounterWhere(aTable, aField);
  if (!SameText(GetScalarAsString(u"SELECT [field] FROM [_num]" + where, u""), aField)) {
    ExecSQL(u"INSERT INTO [_num] ([table],[field]) VALUES (" + QuotedStr(aTable) + u"," + QuotedStr(aField) + u")");
  }
  ExecSQL(u"UPDATE [_num] SET [nextnum]=" + IntToStr(aNextNumber) + u",[digits]=" + IntToStr(aDigitCount) +
          u",[prefix]=" + QuotedStr(aPrefix) + u",[suffix]=" + QuotedStr(aSuffix) + where);
}

// The counter is incremented first and read afterwards, inside one
// transaction of the read-write component: the increment takes the table's
// write lock and the transaction keeps it until the commit, so no other
// process can read or raise the same value in between.
String TQZDEnvironment_QVL::AutoNumberGetNext(StringView aTable, StringView aField, StringView aVarCommaText) {
  int32_t nextNumber = 0;
  int32_t digitCount = 0;
  String prefix;
  String suffix;
  AutoNumberGetFormat(aTable, aField, nextNumber, digitCount, prefix, suffix);
  ExpandAutoNumberTokens(prefix, suffix, aVarCommaText);

  const String where = CounterWhere(aTable, aField);
  const String increment = u"UPDATE [_num] SET [nextnum]=[nextnum]+1 " + where;
  int32_t number = 0;
  {
    TTransactionScope transaction(*FRWDatabase);
    ExecSQL(increment);
    int64_t raised = 0;
    const bool known = platform::rtl::TryStrToInt64(GetScalarAsString(u"SELECT [nextnum] FROM [_num]" + where, u""),
                                                    raised);
    if (!known || raised - 1 < INT32_MIN || raised - 1 > INT32_MAX) {
      // No counter yet (or one without a value): it starts at 1.
      AutoNumberSetFormat(aTable, aField, 1, 0, u"", u"");
      ExecSQL(increment);
      number = 1;
    } else {
      number = static_cast<int32_t>(raised - 1);
    }
    transaction.Commit();
  }
  return prefix + FormatNumber(number, digitCount) + suffix;
}

String TQZDEnvironment_QVL::AutoNumberPreview(int32_t aNextNumber, int32_t aDigitCount, StringView aPrefix,
                                              StringView aSuffix, StringView aVarCommaText) {
  String prefix(aPrefix);
  String suffix(aSuffix);
  ExpandAutoNumberTokens(prefix, suffix, aVarCommaText);
  return prefix + FormatNumber(aNextNumber, aDigitCount) + suffix;
}

void TQZDEnvironment_QVL::ExpandAutoNumberTokens(String& aPrefix, String& aSuffix, StringView aVarCommaText) {
  std::vector<TTokenItem> items = ParseCommaText(aVarCommaText);
  const platform::rtl::TLocalTime today = platform::rtl::LocalNow();
  const TTokenItem dates[] = {{u"#YY#", TwoDigits(today.Year)},
                              {u"#YYYY#", IntToStr(today.Year)},
                              {u"#MM#", TwoDigits(today.Month)},
                              {u"#DD#", TwoDigits(today.Day)}};
  for (const TTokenItem& date : dates) {
    bool replaced = false;
    for (TTokenItem& item : items) {
      if (SameText(item.Name, date.Name)) {
        item.Value = date.Value;
        replaced = true;
        break;
      }
    }
    if (!replaced) items.push_back(date);
  }
  for (const TTokenItem& item : items) {
    aPrefix = ReplaceAllIgnoreCase(aPrefix, item.Name, item.Value);
    aSuffix = ReplaceAllIgnoreCase(aSuffix, item.Name, item.Value);
  }
  for (String* text : {&aPrefix, &aSuffix}) {
    ReplaceRandom(*text, u"#Z#", u'0', 10);
    ReplaceRandom(*text, u"#A#", u'A', 26);
    ReplaceRandom(*text, u"#a#", u'a', 26);
  }
}

}  // namespace framework

// The query component: preparing, opening and executing a statement through
// the handle interface, parameter values as the engine's texts, the detail
// link to a master and the provider-support execution.
#include "engine/client/components/QvlQuery.h"

#include <cmath>
#include <exception>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/storage/base/mkStrUtils.h"
#include "platform/data/DbErrors.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Format.h"

namespace engine::components {

using platform::data::DatabaseError;
using platform::data::DatabaseErrorFmt;
using platform::data::TDataSet;
using platform::data::TDataSource;
using platform::data::TFieldType;
using platform::data::TParam;
using platform::data::TParams;
using platform::rtl::Format;
using platform::rtl::TVarType;
using platform::rtl::Variant;

namespace {

constexpr StringView kNoText = u"The SQL statement contains no text";
constexpr StringView kPreparing = u"Preparing SQL statement";
// CheckPrepare sends this result code to QvlSQLError, together with the statement handle and its
// text.
constexpr int16_t kSqlError = -59;
constexpr int64_t kMSecsPerDay = 86'400'000;
// Relation names are read into a buffer of this many characters.
constexpr int16_t kTableNameLen = 255;

// Pads with zeros on the left and never cuts: 7 at width 2 gives "07", while 123 at width 2 stays
// "123".
String Digits(int64_t Value, size_t Width) {
  String text = platform::rtl::AsciiToString(std::to_string(Value));
  if (text.size() < Width) text.insert(0, Width - text.size(), u'0');
  return text;
}

// A moment split as the run-time library splits it: the value rounded to
// whole milliseconds, the day counted towards zero, the time of day never
// negative.
struct TMoment {
  int32_t Year = 0;
  int32_t Month = 0;
  int32_t Day = 0;
  int64_t Hour = 0;
  int64_t Minute = 0;
  int64_t Second = 0;
  int64_t MilliSecond = 0;
};

// Works in whole milliseconds so that the parts cannot disagree through rounding. For example,
// 1.25 becomes 108,000,000 ms: day 1 with 21,600,000 ms left, which is 06:00:00.000. The value
// -1.25 gives day -1 and the same 06:00.
TMoment SplitMoment(double Value) {
  const auto msecs = static_cast<int64_t>(std::nearbyint(Value * static_cast<double>(kMSecsPerDay)));
  const int64_t days = msecs / kMSecsPerDay;
  int64_t time = msecs % kMSecsPerDay;
  // The remainder takes the sign of the dividend, so a moment before day zero would otherwise give
  // negative hours and minutes.
  if (time < 0) time = -time;
  TMoment moment;
  platform::rtl::CivilFromDays(days, moment.Year, moment.Month, moment.Day);
  moment.Hour = time / 3'600'000;
  moment.Minute = time / 60'000 % 60;
  moment.Second = time / 1000 % 60;
  moment.MilliSecond = time % 1000;
  return moment;
}

// "dd.mm.yyyy".
String DateText(double Value) {
  const TMoment m = SplitMoment(Value);
  return Digits(m.Day, 2) + u"." + Digits(m.Month, 2) + u"." + Digits(m.Year, 4);
}

// "hh:nn:ss.zzz".
String TimeText(double Value) {
  const TMoment m = SplitMoment(Value);
  return Digits(m.Hour, 2) + u":" + Digits(m.Minute, 2) + u":" + Digits(m.Second, 2) + u"." +
         Digits(m.MilliSecond, 3);
}

// "d.m.yyyy_hh:nn:ss.zzz".
String DateTimeText(double Value) {
  // Width 1 leaves day and month unpadded here, unlike DateText; the underscore joins the two
  // halves into one word without a blank.
  const TMoment m = SplitMoment(Value);
  return Digits(m.Day, 1) + u"." + Digits(m.Month, 1) + u"." + Digits(m.Year, 4) + u"_" + TimeText(Value);
}

String MomentText(double Value, TFieldType DataType) {
  if (DataType == TFieldType::ftTime) return TimeText(Value);
  if (DataType == TFieldType::ftDate) return DateText(Value);
  const double whole = std::trunc(Value);
  if (whole == 0) return TimeText(Value);
  if (Value - whole == 0) return DateText(Value);
  return DateTimeText(Value);
}

// The engine reads numbers with a point, whatever the process's separator.
String PlainNumber(double Value) {
  String text = FloatToPlainStr(Value);
  const char16_t separator = platform::rtl::FormatSettings().DecimalSeparator;
  if (separator != u'.')
    for (char16_t& c : text)
      if (c == separator) c = u'.';
  return text;
}

// Bytes packed into a text, two to a character in memory order, as the
// engine reads a binary value.
String PackBytes(const std::vector<uint8_t>& Bytes) {
  // The length is rounded up, so an odd last byte gets a character of its own with a zero high
  // half. The bytes 01 02 03 become the characters 0x0201 and 0x0003.
  String packed((Bytes.size() + 1) / 2, u'\0');
  for (size_t i = 0; i < Bytes.size(); ++i)
    packed[i / 2] = static_cast<char16_t>(packed[i / 2] | (Bytes[i] << (i % 2 == 0 ? 0 : 8)));
  return packed;
}

// A byte array is taken as it is; any other value goes through its ANSI text, one byte per ANSI
// character.
std::vector<uint8_t> RawBytes(const Variant& Value) {
  if (Value.VarType() == TVarType::varByteArray) return Value.Bytes();
  const platform::rtl::AnsiString ansi = Value.AsAnsi();
  return std::vector<uint8_t>(ansi.begin(), ansi.end());
}

}  // namespace

// ---- Parameter values ----

TQvlParamValue QvlParamValue(const TParam& Param) {
  // The result is a text and its size. Size -1 marks a parameter without a value, which keeps it
  // apart from an empty string of size 0. For blobs the size counts bytes, otherwise characters.
  const Variant& value = Param.Value();
  if (value.IsClear()) return {String(), -1};
  switch (value.VarType()) {
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varShortInt:
    case TVarType::varByte:
    case TVarType::varInt64: {
      String text = platform::rtl::AsciiToString(std::to_string(value.AsInt64()));
      // The length is read before the text is moved into the result, because a moved-from string
      // no longer has a dependable size.
      const auto size = static_cast<int32_t>(text.size());
      return {std::move(text), size};
    }
    case TVarType::varSingle:
    case TVarType::varDouble:
    case TVarType::varCurrency: {
      String text = PlainNumber(value.AsDouble());
      const auto size = static_cast<int32_t>(text.size());
      return {std::move(text), size};
    }
    case TVarType::varDate: {
      // The declared parameter type goes along because the variant alone does not say whether a
      // date, a time or both is meant.
      String text = MomentText(value.AsDateTime(), Param.DataType());
      const auto size = static_cast<int32_t>(text.size());
      return {std::move(text), size};
    }
    case TVarType::varBoolean: {
      String text = value.AsBoolean() ? u"true" : u"false";
      const auto size = static_cast<int32_t>(text.size());
      return {std::move(text), size};
    }
    case TVarType::varString:
    case TVarType::varOleStr:
    case TVarType::varUString:
    case TVarType::varByteArray: {
      if (Param.DataType() == TFieldType::ftBlob) {
        // The header word of an embedded blob of unknown format, then the data.
        std::vector<uint8_t> bytes{0, 0};
        const std::vector<uint8_t> data = RawBytes(value);
        bytes.insert(bytes.end(), data.begin(), data.end());
        // The size includes the two header bytes and is taken before packing: 3 data bytes give
        // size 5 in 3 characters. The character count alone could not tell 5 bytes from 6.
        const auto size = static_cast<int32_t>(bytes.size());
        return {PackBytes(bytes), size};
      }
      String text = value.AsString();
      const auto size = static_cast<int32_t>(text.size());
      return {std::move(text), size};
    }
    default:
      DatabaseError(u"Unknown SQL parameter type.");
  }
}

// Serves error messages only. The two header bytes that QvlParamValue adds are taken off again, so
// a blob of size 5 shows as "3 bytes".
String QvlParamValueDisplay(const TParam& Param, const TQvlParamValue& Value) {
  // A blob's bytes make no readable text.
  if (Param.DataType() == TFieldType::ftBlob && Value.Size >= 2)
    return Format(u"%d bytes", {Value.Size - 2});
  return Value.Text;
}

// Maps a field type to the engine's type code; several field types may share one, and a type
// without a counterpart gives -99. DeclareParams relies on 1 and 18 being the two string types
// that carry a size.
int16_t QvlParamEngineType(TFieldType DataType) {
  switch (DataType) {
    case TFieldType::ftString: return 1;
    case TFieldType::ftSmallint:
    case TFieldType::ftWord: return 2;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD: return 3;
    case TFieldType::ftByte: return 4;
    case TFieldType::ftBoolean: return 5;
    case TFieldType::ftDate: return 6;
    case TFieldType::ftMemo: return 7;
    case TFieldType::ftAutoInc: return 9;
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo:
    case TFieldType::ftParadoxOle: return 11;
    case TFieldType::ftTime: return 13;
    case TFieldType::ftInteger: return 16;
    case TFieldType::ftDateTime: return 17;
    case TFieldType::ftWideString: return 18;
    case TFieldType::ftWideMemo: return 19;
    case TFieldType::ftLargeint: return 20;
    case TFieldType::ftGuid: return 21;
    default: return -99;
  }
}

// Turns each question mark into a named parameter, counting from 0, and leaves quoted texts and
// bracketed names alone. "a = ? and b = '?'" becomes "a = :P0 and b = '?'" with Count 1.
String QvlNumberParamMarks(StringView SQL, int32_t& Count) {
  String result;
  result.reserve(SQL.size() + 8);
  Count = 0;
  char16_t closer = 0;  // the character that ends the quoted text or name we are in
  for (const char16_t c : SQL) {
    if (closer != 0) {
      if (c == closer) closer = 0;  // a doubled quote opens again at once
      result += c;
      continue;
    }
    if (c == u'\'' || c == u'"') {
      closer = c;
    } else if (c == u'[') {
      closer = u']';
    } else if (c == u'?') {
      // These names must match the ones PSExecuteStatement gives its parameters, P0, P1 and so on,
      // since values are passed to the engine by name.
      result += u":P";
      result += platform::rtl::AsciiToString(std::to_string(Count++));
      continue;
    }
    result += c;
  }
  return result;
}

// ---- The data link ----

TDataSet* TQueryDataLink::GetDetailDataSet() { return &FQuery; }

// Only an open query is reopened; a closed one picks up the master's values when it is next
// opened.
void TQueryDataLink::ActiveChanged() {
  if (FQuery.Active()) FQuery.RefreshParams();
}

// A null field means that the record as a whole changed. A change to a single field does not run
// the query again.
void TQueryDataLink::RecordChanged(TField* Field) {
  if (Field == nullptr && FQuery.Active()) FQuery.RefreshParams();
}

void TQueryDataLink::CheckBrowseMode() {
  if (FQuery.Active()) FQuery.CheckBrowseMode();
}

// ---- The query ----

TQvlQuery::TQvlQuery()
    : FParams(std::make_unique<TParams>(this)), FDataLink(std::make_unique<TQueryDataLink>(*this)) {
  // Any change to the list, whether made through SetSQL, SetSQLW or by a caller editing its lines,
  // ends up in QueryChanged.
  FSQL.OnChange = [this](platform::rtl::TStringList&) { QueryChanged(); };
}

TQvlQuery::~TQvlQuery() {
  Destroying();
  try {
    CloseAndUnprepare();
  } catch (...) {
    // A destructor reports nothing; the handles are gone all the same.
  }
  // The handler holds a pointer to this query, so it is taken off before the members go.
  // Notification tests FDataLink for null and so copes with a removal that arrives after the
  // reset.
  FSQL.OnChange = nullptr;
  FDataLink.reset();
}

TDataSource* TQvlQuery::DataSource() const { return FDataLink->DataSource(); }

void TQvlQuery::SetDataSource(TDataSource* Value) {
  // A query that is its own master, directly or through others, would reopen itself without end.
  if (IsLinkedTo(Value))
    DatabaseErrorFmt(u"DataSource property of query %s refers to a data source that is itself linked to %s",
                     {Name(), Name()});
  FDataLink->SetDataSource(Value);
  // Asks to be told when the source is destroyed; Notification then drops the link so that no
  // dangling pointer stays behind.
  if (Value != nullptr) FreeNotification(Value);
}

void TQvlQuery::Notification(platform::data::TComponent* AComponent, platform::data::TOperation Operation) {
  TQvlDataSet::Notification(AComponent, Operation);
  if (Operation == platform::data::TOperation::opRemove && FDataLink && AComponent != nullptr &&
      AComponent == FDataLink->DataSource())
    FDataLink->SetDataSource(nullptr);
}

void TQvlQuery::SetSQL(const platform::rtl::TStringList& Value) {
  // Setting the same text again keeps the query open and its statement prepared.
  if (FSQL.Text() == Value.Text()) return;
  CloseAndUnprepare();
  FSQL.BeginUpdate();
  try {
    FSQL.Assign(Value);
  } catch (...) {
    // The update count must be balanced on the error path too, or the list would hold back its
    // change events from then on.
    FSQL.EndUpdate();
    throw;
  }
  FSQL.EndUpdate();
}

// FSQLW keeps the text exactly as given, while FSQL splits it into lines and may rebuild it with
// other line breaks. The flag stops QueryChanged from overwriting FSQLW with that rebuilt text.
void TQvlQuery::SetSQLW(StringView Value) {
  if (FSQLW == Value) return;
  CloseAndUnprepare();
  FSQLW = String(Value);
  FSQLWChanging = true;
  FSQL.BeginUpdate();
  try {
    FSQL.SetText(Value);
    FSQL.EndUpdate();
  } catch (...) {
    FSQLWChanging = false;
    throw;
  }
  FSQLWChanging = false;
}

void TQvlQuery::QueryChanged() {
  if (HasState(platform::data::csReading)) {
    // While the component is being loaded, the parameters come from the stream, so the text is
    // parsed without creating any.
    FText = FParams->ParseSQL(FSQL.Text(), false);
  } else {
    CloseAndUnprepare();
    if (FParamCheck || HasState(platform::data::csDesigning)) {
      // The new text's parameters are built in a separate list, which takes over the values of old
      // parameters with the same name. Going from ":x" to ":x and :y" keeps the value of x and
      // adds an empty y; names no longer used disappear.
      TParams fresh(this);
      FText = fresh.ParseSQL(FSQL.Text(), true);
      fresh.AssignValues(*FParams);
      FParams->Clear();
      FParams->Assign(fresh);
    } else {
      FText = FSQL.Text();
    }
    DataEvent(platform::data::TDataEvent::dePropertyChange, 0);
  }
  if (!FSQLWChanging) FSQLW = FSQL.Text();
}

// Closing an open query already unprepares it through InternalClose. The second call is for a
// query that is prepared but not open, and does nothing otherwise.
void TQvlQuery::CloseAndUnprepare() {
  Close();
  UnPrepare();
}

// Tests FSQLW because that is the text Prepare hands to the engine.
void TQvlQuery::CheckText() const {
  if (FSQLW.empty()) DatabaseError(kNoText, this);
}

// Zero and positive results pass. The error calls use the statement handle and the session, so
// this has to run before UnPrepare deletes the statement.
void TQvlQuery::CheckPrepare(int32_t Result) {
  if (Result >= 0) return;
  const int16_t session = SessionHandle();
  if (Result == kSqlError) QvlSQLError(session, FStmtHandle, FSQLW);
  QvlResultError(session, kPreparing, Result);
}

// The engine gets the text first, then the parameter declarations, and only then the request to
// prepare. An earlier preparation is dropped first so that its handle is not lost.
void TQvlQuery::Prepare() {
  if (FPrepared) UnPrepare();
  TQvlDatabase& database = ResolveDatabase();
  const int32_t statement = QvlSessCreateStatement(database.Handle());
  // A handle of 0 is a failure without a code, so -102 stands in for it.
  if (statement <= 0) QvlResultError(database.Handle(), kPreparing, statement < 0 ? statement : -102);
  // Stored before the first call that can fail, so that UnPrepare in the handler finds the
  // statement and deletes it.
  FStmtHandle = statement;
  try {
    CheckPrepare(QvlStmtSetSqlText(FStmtHandle, FSQLW.c_str()));
    DeclareParams();
    int16_t kind = 0;
    // 0 asks for no live result, 1 for a live and stable one, 2 for a live one only;
    // FRequestStable counts only together with FRequestLive.
    if (FRequestLive) kind = FRequestStable ? 1 : 2;
    CheckPrepare(QvlStmtPrepare(FStmtHandle, kind));
  } catch (...) {
    // A statement that failed to prepare is not kept.
    UnPrepare();
    throw;
  }
  FPrepared = true;
}

// The two parts are separate because a statement whose preparation failed has a handle but was
// never marked prepared: it is deleted without being unprepared. Both marks are reset, so a
// repeated call does nothing.
void TQvlQuery::UnPrepare() {
  if (FPrepared) {
    FPrepared = false;
    QvlStmtUnprepare(FStmtHandle);
  }
  if (FStmtHandle != 0) {
    QvlStmtDelete(FStmtHandle);
    FStmtHandle = 0;
  }
}

void TQvlQuery::DeclareParams() {
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    const TParam& param = FParams->Items(i);
    const int16_t type = QvlParamEngineType(param.DataType());
    int32_t declaredSize = 0;
    // Only the two string types declare a size. Without an explicit one, the length of the current
    // value is used: "abc" declares 3.
    if (type == 1 || type == 18)
      declaredSize = param.Size() >= 1 ? param.Size() : static_cast<int32_t>(param.AsString().size());
    QvlStmtAddParam(FStmtHandle, param.Name().c_str(), type, declaredSize);
  }
}

// Runs before each execution of a statement, so a prepared one can be executed again with new
// values. DeclareParams must have declared the names by then.
void TQvlQuery::SetParamValues() {
  QvlStmtClearParams(FStmtHandle);
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    const TParam& param = FParams->Items(i);
    const TQvlParamValue value = QvlParamValue(param);
    const int16_t result = QvlStmtSetParam(FStmtHandle, param.Name().c_str(),
                                           value.Size == -1 ? u"" : value.Text.c_str(), value.Size);
    if (result < 0)
      QvlResultErrorFmt(SessionHandle(), u"Cannot set parameter \"%s\" to \"%s\"",
                        {param.Name(), QvlParamValueDisplay(param, value)}, result);
  }
}

void TQvlQuery::SetParamsFromCursor() {
  TDataSet* master = FDataLink->DataSet();
  if (master == nullptr) return;
  // Brings the master's field definitions up to date before fields are looked up by name.
  master->FieldDefs().Update();
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    TParam& param = FParams->Items(i);
    // A bound parameter was given its value explicitly, so the master does not replace it.
    if (param.Bound()) continue;
    if (TField* field = master->FindField(param.Name())) {
      param.AssignField(*field);
      // Unbound again: the value follows the master on the next refresh.
      param.SetBound(false);
    }
  }
}

// Reopening is what fetches the new detail rows: Open leads to OpenTableHandle, which takes the
// master's current values. A master in dsSetKey is collecting a search key, so its fields do not
// describe a record. Controls are enabled again on both paths.
void TQvlQuery::RefreshParams() {
  DisableControls();
  try {
    TDataSource* source = FDataLink->DataSource();
    if (source != nullptr && source->DataSet() != nullptr && source->DataSet()->Active() &&
        source->DataSet()->State() != TDataSetState::dsSetKey) {
      Close();
      Open();
    }
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

void TQvlQuery::OpenTableHandle() {
  CheckText();
  TQvlDatabase& database = ResolveDatabase();
  // A statement prepared only for this call is also released by it; one the caller prepared is
  // kept for further use.
  const bool preparedHere = !FPrepared;
  if (preparedHere) Prepare();
  int32_t result = 0;
  int32_t table = 0;
  try {
    if (FDataLink->DataSource() != nullptr) SetParamsFromCursor();
    SetParamValues();
    result = QvlStmtExecute(FStmtHandle);
    // A failure is only noted here and raised further down, after the statement has been released.
    if (result < 0) {
      FRowsAffected = -1;
    } else {
      FRowsAffected = result;
      table = QvlStmtCreateResultTableHdl(FStmtHandle);
    }
  } catch (...) {
    if (preparedHere) UnPrepare();
    throw;
  }
  // The result table lives on without the statement.
  if (preparedHere) UnPrepare();
  if (result < 0) QvlResultError(database.Handle(), u"Opening Quorvel query", result);
  if (table < 0) QvlResultError(database.Handle(), u"Opening Quorvel query", table);
  // Zero means that the statement ran but produced no table, as with an update. That gets its own
  // exception type so that callers can tell it from an engine error.
  if (table == 0) throw ENoResultSet(FSQLW);
  FHandle = table;
  FOutOfTable = TQvlOutOfTable::ootBOT;
}

void TQvlQuery::InternalOpen() {
  TQvlDataSet::InternalOpen();
  // The inherited open works out whether the result can be modified; a query that did not ask for
  // a live result stays read-only regardless.
  FCanModify = FCanModify && FRequestLive;
}

void TQvlQuery::InternalClose() {
  // This also drops a statement the caller prepared, so after closing, the next open prepares
  // again.
  if (FPrepared) UnPrepare();
  TQvlDataSet::InternalClose();
}

void TQvlQuery::ExecSQL() {
  CheckInactive();
  CheckText();
  TQvlDatabase& database = ResolveDatabase();
  const bool preparedHere = !FPrepared;
  if (preparedHere) Prepare();
  // The failure is kept and rethrown at the end, because the clean-up below must run in its fixed
  // order on success and on failure alike.
  std::exception_ptr failure;
  // Registered as a client, the query keeps the database in use while the statement runs, although
  // no data set is open.
  database.RegisterClient(this);
  try {
    SetParamValues();
    const int32_t result = QvlStmtExecute(FStmtHandle);
    FRowsAffected = result < 0 ? -1 : result;
    // Raised here, while the session still holds the engine's last error.
    if (result < 0) QvlResultError(database.Handle(), u"Executing SQL statement", result);
  } catch (...) {
    failure = std::current_exception();
  }
  // The statement goes before the database may free its session.
  if (preparedHere) UnPrepare();
  database.UnRegisterClient(this);
  ForgetDatabase();
  if (failure) std::rethrow_exception(failure);
}

void TQvlQuery::PSSetParams(const TParams& Value) { FParams->AssignValues(Value); }

String TQvlQuery::PSGetTableName() {
  if (FHandle <= 0) return {};
  // One character more than the limit passed to the engine, so the name always ends in a zero.
  std::vector<char16_t> buffer(kTableNameLen + 1, u'\0');
  if (QvlTableGetRltnName(FHandle, buffer.data(), kTableNameLen, false) < 0) return {};
  return String(buffer.data());
}

int32_t TQvlQuery::PSExecuteStatement(StringView ASQL, const TParams* AParams) {
  int32_t marks = 0;
  const String text = QvlNumberParamMarks(ASQL, marks);
  const int32_t given = AParams != nullptr ? AParams->Count() : 0;
  // Fewer marks than parameters is an error: 2 marks cannot take 3 values. The reverse passes this
  // check, and only the given parameters are created.
  if (marks < given)
    DatabaseErrorFmt(u"The SQL statement has %d parameter marks for %d parameters", {marks, given}, this);
  const bool wasActive = Active();
  // A copy is needed, since SetSQLW below overwrites FSQLW.
  const String oldSQL = FSQLW;
  auto oldParams = std::make_unique<TParams>(this);
  oldParams->Assign(*FParams);
  // The order matters: setting the text rebuilds the parameter list through QueryChanged, so the
  // saved parameters are put back after it, and the query is reopened last, when both are in
  // place.
  auto restore = [&] {
    SetSQLW(oldSQL);
    FParams->Assign(*oldParams);
    if (wasActive) Open();
  };
  try {
    SetSQLW(text);
    // Parsing the new text may already have created P0, P1 and so on. They are cleared so that
    // each exists once, with the type and direction of the caller's parameter.
    FParams->Clear();
    for (int32_t i = 0; i < given; ++i) {
      const TParam& source = AParams->Items(i);
      TParam& target = FParams->CreateParam(source.DataType(), Format(u"P%d", {i}), source.ParamType());
      target.SetValue(source.Value());
    }
    ExecSQL();
  } catch (...) {
    restore();
    throw;
  }
  // Read before restoring, because reopening the old query sets FRowsAffected anew.
  const int32_t rows = FRowsAffected;
  restore();
  return rows;
}

}  // namespace engine::components

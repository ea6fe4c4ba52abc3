// TQvlQuery: one SQL statement of the engine's dialect run through the
// statement functions of the handle interface. Opened, its result table is
// the data set; ExecSQL runs statements without a result. Parameter values
// travel to the engine as text; a detail query takes them from a master.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/client/components/QvlDataSet.h"
#include "platform/data/DataLinks.h"
#include "platform/data/Params.h"
#include "platform/rtl/StringList.h"

namespace engine::components {

class TQvlQuery;

// The text and size that carry a parameter's value to the engine. Size is
// -1 for null, the byte count for a blob (whose bytes Text holds), else the
// text's length in characters.
struct TQvlParamValue {
  String Text;
  int32_t Size = 0;
};
// The value of Param as the engine takes it; EDatabaseError "Unknown SQL
// parameter type." for a value of another type (unsigned integers among
// them).
TQvlParamValue QvlParamValue(const platform::data::TParam& Param);
// The value as a failure message shows it: a blob as its length.
String QvlParamValueDisplay(const platform::data::TParam& Param, const TQvlParamValue& Value);
// The engine column type that declares a parameter of DataType (-99 when
// there is none).
int16_t QvlParamEngineType(platform::data::TFieldType DataType);
// SQL with its n-th "?" (from 0) outside quoted texts and bracketed names
// replaced by ":Pn"; Count receives the number of marks replaced.
String QvlNumberParamMarks(StringView SQL, int32_t& Count);

// The link of a detail query to its master data source.
class TQueryDataLink : public platform::data::TDetailDataLink {
 public:
  explicit TQueryDataLink(TQvlQuery& AQuery) : FQuery(AQuery) {}
  platform::data::TDataSet* GetDetailDataSet() override;

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* Field) override;
  void CheckBrowseMode() override;

 private:
  TQvlQuery& FQuery;
};

class TQvlQuery : public TQvlDataSet {
 public:
  TQvlQuery();
  // Closes and unprepares before the parts go.
  ~TQvlQuery() override;

  // ---- Properties ----
  platform::data::TDataSource* DataSource() const;
  // Refuses a data source whose data set is linked to this query.
  void SetDataSource(platform::data::TDataSource* Value);
  bool Local() const { return true; }
  bool RequestLive() const { return FRequestLive; }
  void SetRequestLive(bool Value) { FRequestLive = Value; }
  bool RequestStable() const { return FRequestStable; }
  void SetRequestStable(bool Value) { FRequestStable = Value; }
  bool UniDirectional() const { return FUniDirectional; }
  void SetUniDirectional(bool Value) { FUniDirectional = Value; }
  platform::data::TParams& Params() { return *FParams; }
  // Takes the values of the same-named parameters only.
  void SetParams(const platform::data::TParams& Value) { FParams->AssignValues(Value); }
  bool ParamCheck() const { return FParamCheck; }
  void SetParamCheck(bool Value) { FParamCheck = Value; }
  bool Prepared() const { return FPrepared; }
  // Rows affected by the last execution; -1 after a failed one.
  int32_t RowsAffected() const { return FRowsAffected; }
  // The statement's lines; changing them closes and unprepares.
  platform::rtl::TStringList& SQL() { return FSQL; }
  void SetSQL(const platform::rtl::TStringList& Value);
  // The text as the parameter parse gives it ("?" for each parameter).
  const String& Text() const { return FText; }
  // The statement as one string: the text sent to the engine.
  const String& SQLW() const { return FSQLW; }
  void SetSQLW(StringView Value);

  // ---- Operations ----
  void Prepare();
  void UnPrepare();
  // Runs the statement without a result set.
  void ExecSQL();
  platform::data::TParam& ParamByName(StringView Name) { return FParams->ParamByName(Name); }
  void CloseAndUnprepare();
  // Closed and opened again with the master's current values.
  void RefreshParams();

  // ---- Provider support ----
  platform::data::TParams* PSGetParams() override { return FParams.get(); }
  void PSSetParams(const platform::data::TParams& Value) override;
  String PSGetTableName() override;
  String PSGetQuoteChar() override { return {}; }
  bool PSIsSQLBased() override { return true; }
  bool PSIsSQLSupported() override { return true; }
  // Runs ASQL, whose "?" marks stand for AParams in order; the query's own
  // text, parameters and state come back afterwards. The rows affected.
  int32_t PSExecuteStatement(StringView ASQL, const platform::data::TParams* AParams) override;

  platform::data::TDataSource* GetDataSource() const override { return DataSource(); }

 protected:
  void OpenTableHandle() override;
  void InternalOpen() override;
  void InternalClose() override;
  void Notification(platform::data::TComponent* AComponent, platform::data::TOperation Operation) override;

 private:
  friend class TQueryDataLink;

  // The SQL list's change handler.
  void QueryChanged();
  // Declares the parameters and their types on the statement.
  void DeclareParams();
  // Hands every parameter's value to the statement.
  void SetParamValues();
  // Parameters not bound take the master's field values.
  void SetParamsFromCursor();
  void CheckText() const;
  // Raises for a failed prepare step (the SQL error for -59).
  void CheckPrepare(int32_t Result);

  std::unique_ptr<platform::data::TParams> FParams;
  std::unique_ptr<TQueryDataLink> FDataLink;
  platform::rtl::TStringList FSQL;
  String FText;
  String FSQLW;
  int32_t FStmtHandle = 0;
  int32_t FRowsAffected = 0;
  bool FPrepared = false;
  bool FParamCheck = true;
  bool FRequestLive = true;
  bool FRequestStable = false;
  bool FUniDirectional = false;
  // Set while the SQLW setter changes SQL.
  bool FSQLWChanging = false;
};

}  // namespace engine::components

// TQvlBatchMove: moves rows in one call between an engine data set and a
// file (through the export and import functions of the handle interface) or
// any other data set (row by row, with the engine data set's key search).
// Progress goes to OnProgress, which can stop the move.
#pragma once

#include <cstdint>

#include "engine/client/components/QuorvelError.h"
#include "engine/client/external/ExternalTable.h"
#include "engine/client/handles/QvlTypes.h"
#include "platform/data/Component.h"
#include "platform/data/DataSet.h"
#include "platform/rtl/StringList.h"

namespace engine::components {

class TQvlDataSet;

enum class TQvlTableFormat : uint8_t { tffDBase, tffSDF, tffMyBase, tffQvl };
enum class TBatchMoveDirection : uint8_t { bmdImport, bmdExport };
// How link and relation fields travel in data-set moves: as their displayed
// texts or as record ids.
enum class TQvlAdlBatchMode : uint8_t { tamIndication, tamRecordId };

// Achieved of Total in whole percent, halves to the even number; Total 0 is
// taken as Achieved (0 of 0 is 0); clamped to 0..100.
uint8_t BatchMovePercent(int32_t Achieved, int32_t Total);

class TQvlBatchMove : public platform::data::TComponent, public TQvlProgressOwner {
 public:
  TQvlBatchMove();
  ~TQvlBatchMove() override;

  // ---- Properties ----
  // The engine side of the move; must be set.
  TQvlDataSet* QvlDataSet() const { return FQvlDataSet; }
  void SetQvlDataSet(TQvlDataSet* Value);
  const String& FileName() const { return FFileName; }
  void SetFileName(StringView Value) { FFileName = String(Value); }
  TQvlTableFormat FileType() const { return FFileType; }
  void SetFileType(TQvlTableFormat Value) { FFileType = Value; }
  TQvlCharSet CharSet() const { return FCharSet; }
  void SetCharSet(TQvlCharSet Value) { FCharSet = Value; }
  // Quote and separator of text files (0: none).
  char Quote() const { return FQuote; }
  void SetQuote(char Value) { FQuote = Value; }
  char Separator() const { return FSeparator; }
  void SetSeparator(char Value) { FSeparator = Value; }
  TBatchMoveDirection Direction() const { return FDirection; }
  void SetDirection(TBatchMoveDirection Value) { FDirection = Value; }
  // True: the target numbers its AutoInc column itself.
  bool RecalcAutoInc() const { return FRecalcAutoInc; }
  void SetRecalcAutoInc(bool Value) { FRecalcAutoInc = Value; }
  // The text file's first line holds column names.
  bool ColumnNames() const { return FColumnNames; }
  void SetColumnNames(bool Value) { FColumnNames = Value; }
  // The condition that selects the rows moved.
  const String& Filter() const { return FFilter; }
  void SetFilter(StringView Value) { FFilter = String(Value); }
  const String& FilterW() const { return FFilter; }
  void SetFilterW(StringView Value) { FFilter = String(Value); }
  // Lines "target=source".
  platform::rtl::TStringList& Mappings() { return FMappings; }
  void SetMappings(const platform::rtl::TStringList& Value) { FMappings.Assign(Value); }
  TQvlBatchMode Mode() const { return FMode; }
  void SetMode(TQvlBatchMode Value) { FMode = Value; }
  // The other side of a data-set move; when set, FileName is not used.
  platform::data::TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(platform::data::TDataSet* Value);
  TQvlAdlBatchMode AdlBatchMode() const { return FAdlBatchMode; }
  void SetAdlBatchMode(TQvlAdlBatchMode Value) { FAdlBatchMode = Value; }
  // Rows moved by the last Execute.
  int32_t MovedCount() const { return FMovedCount; }
  // Rows that a file import could not convert or write.
  int32_t ProblemCount() const { return FProblemCount; }

  // Performs the move; raises on every failure.
  void Execute();

  // The batch move whose Execute runs in the calling thread (nullptr
  // outside Execute); moves on other threads keep their own.
  static TQvlBatchMove* Executing();
  // The progress function handed to the handle interface: reports to the
  // calling thread's executing batch move's OnProgress; 1 when it asked to
  // stop, else 0.
  static int16_t ProgressFunc(int32_t Achieved, int32_t Total);

 protected:
  void Notification(platform::data::TComponent* AComponent, platform::data::TOperation Operation) override;

 private:
  struct TFieldValue;

  void FileMove();
  void ExportToFile();
  void ImportFromFile();
  void DataSetMove(platform::data::TDataSet& Source, platform::data::TDataSet& Target);
  void CreateTarget(platform::data::TDataSet& Source, platform::data::TDataSet& Target);
  std::vector<int32_t> DataSetColumnMap(platform::data::TDataSet& Source, platform::data::TDataSet& Target);
  void MoveRows(platform::data::TDataSet& Source, platform::data::TDataSet& Target,
                const std::vector<int32_t>& Map);
  TFieldValue ReadValue(platform::data::TDataSet& Source, platform::data::TDataSet& Target,
                        platform::data::TField& Field) const;
  void WriteValue(platform::data::TDataSet& Target, platform::data::TField& Field, const TFieldValue& Value) const;
  // Calls OnProgress; true when it asked to stop.
  bool ReportProgress(uint8_t Percent);

  TQvlDataSet* FQvlDataSet = nullptr;
  String FFileName;
  TQvlTableFormat FFileType = TQvlTableFormat::tffDBase;
  TQvlCharSet FCharSet = tcsAnsi;
  char FQuote = 0;
  char FSeparator = 0;
  TBatchMoveDirection FDirection = TBatchMoveDirection::bmdImport;
  bool FRecalcAutoInc = true;
  bool FColumnNames = false;
  String FFilter;
  platform::rtl::TStringList FMappings;
  TQvlBatchMode FMode = TQvlBatchMode::tbmAppend;
  platform::data::TDataSet* FDataSet = nullptr;
  TQvlAdlBatchMode FAdlBatchMode = TQvlAdlBatchMode::tamRecordId;
  int32_t FMovedCount = 0;
  int32_t FProblemCount = 0;
};

}  // namespace engine::components

// An engine table seen as one more external table: an export creates it from
// column definitions and appends rows through the catalog's accessor, an
// import reads its rows through the same accessor; fields pass as text.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/client/external/ExternalTable.h"
#include "engine/storage/schema/QvlColumnDefs.h"
#include "engine/tables/catalog/QvlCatalog.h"

namespace engine {

class TQvlAccessor;

class TExtQvlTable final : public TExternalTable {
 public:
  // Catalog: the open database's catalog; not owned, must outlive the table.
  explicit TExtQvlTable(TQvlCatalog& Catalog) : FCatalog(Catalog) {}
  ~TExtQvlTable() override;

  // Describes a column of the table Open creates when writing.
  void AddColumnDef(std::unique_ptr<TQvlColumnDef> ColumnDef);
  // Writers describe columns with AddColumnDef; these two do nothing.
  void AddColumn(const String& Name, int16_t DataType, int32_t Width) override;
  void CopyQvlStructure(int16_t /*RltnHdl*/) {}
  void SetKey(const String& Value) { FKey = Value; }
  // The file level of a table Open creates (6 unless set).
  void SetTableLevel(int16_t Value) { FTableLevel = Value; }

  // Column indexes are 0-based; the relation's columns are 1-based.
  int32_t GetColumnCount() override;
  String GetColumnName(int32_t Index) override;
  int16_t GetColumnType(int32_t Index) override;
  int32_t GetColumnWidth(int32_t Index) override;
  String GetFieldString(int32_t Index) override;
  // An AutoInc column is left to the engine, which numbers the record.
  void SetFieldString(int32_t Index, const String& Text) override;

  // Creates the table first when writing; ETable on failure.
  void Open() override;
  // Flushes a written table, closes the relation; safe after a failed Open.
  void Close() override;
  void First() override;
  void Next() override;
  void Append() override;
  void Post() override;
  void Flush() override;
  bool Eof() override;
  // The record count, and the current record's place from 0.
  int64_t GetSize() override;
  int64_t GetPosition() override;

 private:
  TQvlRelation& Relation() const;
  TQvlAccessor& Accessor() const;

  TQvlCatalog& FCatalog;
  TQvlRltnIdx FRltnIdx = 0;
  TQvlAccessor* FAccessor = nullptr;  // the catalog's; not owned
  String FKey;
  int16_t FTableLevel = 6;
  TQvlColumnDefs FColumnDefs;
};

}  // namespace engine

// The full-text predicate CONTAINS as a boolean factor: the search text (its
// left expression), the table whose full-text index is searched and the
// columns named.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/tree/QvlSearchCondition.h"
#include "engine/tables/relation/QvlFulltextResult.h"
#include "platform/rtl/StringList.h"

namespace engine {

class TQvlAccessor;

class TQvlSqlFulltextPredicate final : public TQvlBooleanFactor {
 public:
  static constexpr TNodeClass kNodeClass = TNodeClass::FulltextPredicate;
  TNodeClass NodeClass() const override { return kNodeClass; }
  // Operator tcoContains.
  TQvlSqlFulltextPredicate();
  ~TQvlSqlFulltextPredicate() override;

  // The last table wins; an empty column name means every column.
  void AddSearchColumn(String TableName, String ColumnName);
  // Empty: the context's primary table.
  const String& FullTextTableName() const { return FFullTextTable; }
  const platform::rtl::TStringList& SearchColumnNames() const { return FSearchColumnNames; }
  TQvlAccessor* Accessor() const { return FAccessor; }
  const std::vector<int16_t>& FullTextSearchColumns() const { return FSearchColumns; }

  // The accessor's relation index; 0 before Prepare.
  TQvlRltnIdx GetRltnIdx() const;
  TQvlRltnIdx RltnIdx() const { return GetRltnIdx(); }
  // The search text: the left expression's value as a string.
  String GetFulltextExpression();
  String FulltextExpression() { return GetFulltextExpression(); }
  // The hits the execution's search fills; none before Prepare.
  TQvlFulltextResult* GetFulltextResult() const { return FFulltextResult.get(); }
  TQvlFulltextResult* FulltextResult() const { return GetFulltextResult(); }

  std::unique_ptr<TQvlBooleanFactor> CreateCopy() const override;
  String SqlText() const override;
  String EasyText() const override { return u"<Not yet implemented>"; }
  // Finds the table's accessor and the search columns (50 for an unknown
  // table or column) and makes an empty result.
  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback) override;
  void ReplaceAlias(StringView Alias, StringView InternalName) override;

 protected:
  // True when the accessor's current record is a hit; never unknown.
  TQvlTruthValue EvaluateOwn(TQvlRltnIdxSet& Scratch) override;

 private:
  String FFullTextTable;
  platform::rtl::TStringList FSearchColumnNames;
  TQvlAccessor* FAccessor = nullptr;  // not owned
  std::unique_ptr<TQvlFulltextResult> FFulltextResult;
  std::vector<int16_t> FSearchColumns;  // empty: every indexed column
};

}  // namespace engine

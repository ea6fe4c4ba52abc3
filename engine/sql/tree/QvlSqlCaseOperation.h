// CASE as a factor of the expression tree: WHEN conditions with their THEN
// expressions, the ELSE expression last (so there is an ELSE exactly when
// there is one more expression than conditions), typed by the common super
// type of its expressions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sql/tree/QvlExpression.h"

namespace engine {

class TQvlSearchCondition;

class TQvlSqlCaseOperation final : public TQvlFactor {
 public:
  TQvlSqlCaseOperation();
  ~TQvlSqlCaseOperation() override;

  void AddWhenCondition(std::unique_ptr<TQvlSearchCondition> Condition);
  void AddThenExpression(std::unique_ptr<TQvlExpression> Expression);
  int32_t WhenConditionCount() const { return static_cast<int32_t>(FWhenConditions.size()); }
  int32_t ThenExpressionCount() const { return static_cast<int32_t>(FThenExpressions.size()); }
  TQvlSearchCondition* GetWhenCondition(int32_t Index) const;
  TQvlExpression* GetThenExpression(int32_t Index) const;
  // The ELSE expression; none without ELSE.
  TQvlExpression* ElseExpression() const;

  bool IsCaseOperation() const override { return true; }
  // The THEN and ELSE expressions' tables; WHEN conditions do not count.
  String InvolvedTables() const override;
  // The first true WHEN selects its THEN expression, none the ELSE
  // expression, converted to the CASE's type; NULL without ELSE. The WHEN
  // conditions read add their relations too.
  void Calculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) override;
  using TQvlFactor::Calculate;
  String EasyText() const override;
  String SqlText() const override;
  std::unique_ptr<TQvlFactor> Clone() const override;
  // The node, the WHEN conditions, then the THEN and ELSE expressions.
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) override;
  bool IsSyntacticallyEqual(const TQvlFactor&) const override { return false; }
  void ReplaceAlias(StringView Alias, StringView InternalName) override;
  // Prepares the WHEN conditions, then the expressions; the type is the
  // common super type of the expressions (44 when there is none), nullable
  // when one of them is or there is no ELSE.
  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback) override;

 private:
  TQvlSqlCaseOperation(const TQvlSqlCaseOperation& Source);

  std::vector<std::unique_ptr<TQvlSearchCondition>> FWhenConditions;
  std::vector<std::unique_ptr<TQvlExpression>> FThenExpressions;
};

}  // namespace engine

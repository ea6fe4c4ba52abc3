// CASE as a factor of the expression tree: WHEN conditions with their THEN
// expressions, the ELSE expression last (so there is an ELSE exactly when
// there is one more expression than conditions).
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
  // Not yet supported: refused with message 187.
  void Calculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) override;
  using TQvlFactor::Calculate;
  String EasyText() const override;
  String SqlText() const override;
  std::unique_ptr<TQvlFactor> Clone() const override;
  // The node, the WHEN conditions, then the THEN and ELSE expressions.
  void TraverseDepthFirst(TQvlSyntaxNodeVisitor& Visitor) override;
  bool IsSyntacticallyEqual(const TQvlFactor&) const override { return false; }
  // Not yet supported: refused with message 187.
  void Prepare(TQplContext* Context, TQvlPrepareOptions Options,
               const TQvlOuterReferenceCallback& OuterReferenceCallback) override;

 private:
  TQvlSqlCaseOperation(const TQvlSqlCaseOperation& Source);

  std::vector<std::unique_ptr<TQvlSearchCondition>> FWhenConditions;
  std::vector<std::unique_ptr<TQvlExpression>> FThenExpressions;
};

}  // namespace engine

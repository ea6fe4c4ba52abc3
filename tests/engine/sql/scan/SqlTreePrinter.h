// Test helper: writes a parsed statement tree as one line of text that shows
// its structure (nesting, operators, node kinds), so that grammar tests can
// compare whole trees with an expected text.
#pragma once

#include <string>

#include "platform/rtl/String.h"

namespace engine {

class TQvlSqlCommand;
class TQvlExpression;
class TQvlSearchCondition;
class TQvlFactor;

std::string PrintTree(const TQvlSqlCommand& Command);
std::string PrintTree(const TQvlExpression& Expression);
std::string PrintTree(const TQvlSearchCondition& Condition);
std::string PrintTree(const TQvlFactor& Factor);

}  // namespace engine

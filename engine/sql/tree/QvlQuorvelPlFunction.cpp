// The call node of a registered data function: default arguments for the
// optional parameters, the result type from the descriptor, NULL in, NULL out.
#include <vector>

#include "engine/sql/tree/QvlFunction.h"
#include "engine/storage/base/mkStrUtils.h"

namespace engine {

namespace {
// The most argument types a result-type rule is given.
constexpr int32_t kMaxResultTypeArguments = 100;
}  // namespace

// The descriptor is kept as a bare pointer and dereferenced without a test in the other methods,
// so it must not be null and must outlive the node and its clones.
TQuorvelPlFunction::TQuorvelPlFunction(const TQvlDataFunc* DataFunc) : FDataFunc(DataFunc) {}
TQuorvelPlFunction::~TQuorvelPlFunction() = default;

TQuorvelPlFunction::TQuorvelPlFunction(const TQuorvelPlFunction& Source)
    : TQvlFunction(Source), FDataFunc(Source.FDataFunc) {}

std::unique_ptr<TQvlFunction> TQuorvelPlFunction::Clone() const {
  // The copy constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<TQvlFunction>(new TQuorvelPlFunction(*this));
}

bool TQuorvelPlFunction::IsConstant() const {
  for (int32_t i = 0; i < ArgumentCount(); ++i)
    if (!GetArgument(i)->IsConstant()) return false;
  return true;
}

int16_t TQuorvelPlFunction::GetParameterColumnType(int32_t Index) const {
  return data_func::ParameterColumnType(*FDataFunc, Index);
}

bool TQuorvelPlFunction::IsSyntacticallyEqual(const TQvlFunction& Other) const {
  const auto* other = dynamic_cast<const TQuorvelPlFunction*>(&Other);
  // The descriptor is compared by address first, which spares the pairwise comparison of arguments
  // when two different functions are called.
  return other && other->FDataFunc == FDataFunc && TQvlFunction::IsSyntacticallyEqual(Other);
}

void TQuorvelPlFunction::Prepare(TQplContext* Context, TQvlPrepareOptions Options,
                                 const TQvlOuterReferenceCallback& OuterReferenceCallback) {
  TQvlFunction::Prepare(Context, Options, OuterReferenceCallback);
  const int32_t maxCount = data_func::MaxParameters(*FDataFunc);
  // ArgumentCount() is also the index of the next missing parameter. With three parameters and one
  // argument written, defaults are added for parameters 1 and 2. A repeated Prepare finds the list
  // full and adds nothing.
  while (ArgumentCount() < maxCount) {
    auto argument = TQvlExpression::CreateDefaultValue(
        data_func::ParameterColumnType(*FDataFunc, ArgumentCount()));
    // The base preparation has already passed over the argument list, so a default added now has
    // to be prepared here or it would reach the result-type rule untyped.
    argument->Prepare(Context, Options, OuterReferenceCallback);
    AddArgument(std::move(argument));
  }
  std::vector<const TQvlDataType*> types;
  for (int32_t i = 0; i < ArgumentCount() && i < kMaxResultTypeArguments; ++i)
    types.push_back(GetArgument(i)->DataType());
  FResultType = data_func::CalcResultType(*FDataFunc, types.data(),
                                          static_cast<int32_t>(types.size()));
}

void TQuorvelPlFunction::DoCalculate(TQvlDataValue& Result, TQvlRltnIdxSet& RltnIdxs) {
  TQvlDataType::InitValue(Result);
  if (!CalculateArguments(RltnIdxs)) {
    // One NULL argument makes the result NULL without the function being called.
    if (FResultType) FResultType->SetNull(Result);
    return;
  }
  // No more values are passed than the descriptor has parameters. Surplus arguments were still
  // calculated above, so a NULL among them also gives NULL.
  const int32_t count = std::min(ArgumentCount(), data_func::MaxParameters(*FDataFunc));
  std::vector<const TQvlDataValue*> values;
  std::vector<const TQvlDataType*> types;
  for (int32_t i = 0; i < count; ++i) {
    values.push_back(&GetArgument(i)->ResultValue());
    types.push_back(GetArgument(i)->DataType());
  }
  data_func::Calculate(*FDataFunc, values.data(), types.data(), count, FResultType, Result);
}

String TQuorvelPlFunction::SqlText() const {
  String text = data_func::Name(*FDataFunc);
  for (char16_t& c : text) c = UpCaseLatin1W(c);
  // A call without arguments is written without parentheses. Defaults added by Prepare count as
  // arguments and therefore appear in the text.
  if (ArgumentCount() == 0) return text;
  text += u"(";
  for (int32_t i = 0; i < ArgumentCount(); ++i) {
    if (i > 0) text += u", ";
    text += GetArgument(i)->SqlText();
  }
  return text + u")";
}

String TQuorvelPlFunction::EasyText() const {
  String text = data_func::Name(*FDataFunc);
  if (ArgumentCount() == 0) return text;
  text += u"(";
  for (int32_t i = 0; i < ArgumentCount(); ++i) {
    if (i > 0) text += u", ";
    text += GetArgument(i)->QplText();
  }
  return text + u")";
}

}  // namespace engine

// Tests of named typed values and their lists.

#include "engine/sql/pl/QvlSqlVariable.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/storage/types/QvlIntegerType.h"
#include "engine/storage/types/QvlStringType.h"
#include "tests/engine/sql/pl/QplTestSupport.h"

namespace engine {
namespace {

using namespace pl_test;

// The variable keeps its declared type: text given to SetValue is converted to the integer 42, and
// GetValueAs converts it back to text on request.
TEST(QvlSqlVariableTest, ConvertsOnTheWayInAndOut) {
  TQvlSqlVariable variable(u"P1", IntegerType());
  EXPECT_EQ(variable.ColumnType(), kQvlTypeInt64);
  TQvlDataValue text;
  StringType()->SetWideString(text, StringView(u"42"));
  variable.SetValue(text, StringType());
  // The variable holds its own converted value, so the source can be released before the variable
  // is read.
  StringType()->DoneValue(text);
  EXPECT_EQ(IntegerType()->GetInteger(variable.Value()), 42);

  TQvlDataValue out;
  variable.GetValueAs(out, StringType());
  EXPECT_EQ(StringType()->GetWideString(out), u"42");
  // The converted value belongs to the caller, who releases it through the type that was asked
  // for.
  StringType()->DoneValue(out);

  TQvlDataValue same;
  variable.GetValue(same);
  EXPECT_EQ(IntegerType()->GetInteger(same), 42);

  variable.SetNull();
  EXPECT_TRUE(IntegerType()->IsNull(variable.Value()));
}

// A variable typed by a column that admits no NULL (of any kind) holds a
// NULL as NULL: set so, or given a NULL of another type; a record id or
// link is held as a plain number, whose 0 is no NULL.
TEST(QvlSqlVariableTest, ANullStaysNullWhateverTypeTheVariableTook) {
  std::vector<const TQvlDataType*> columns;
  for (const int16_t kind : {kQvlTypeInt16, kQvlTypeByte, kQvlTypeBoolean, kQvlTypeRecordId, kQvlTypeLink,
                             kQvlTypeLongInt, kQvlTypeInt64, kQvlTypeFloat, kQvlTypeDate})
    columns.push_back(TQvlDataType::GetDataType(kind, false, 6));
  columns.push_back(static_cast<const TQvlDataType*>(TQvlDataType::GetStringType(kQvlTypeWideString, false, 20, u"", 6)));
  for (const TQvlDataType* column : columns) {
    ASSERT_NE(column, nullptr);
    const int16_t kind = column->ColumnType();
    SCOPED_TRACE(kind);
    // The type arrives in three ways: 0 through the constructor, 1 through SetDataType on an
    // untyped variable, and 2 through SetDataType after a first value has already given the
    // variable a type.
    for (int way = 0; way < 3; ++way) {
      TQvlSqlVariable variable(u"P", way == 0 ? column : nullptr);
      if (way == 1) variable.SetDataType(column);
      const TQvlDataType* source = TQvlDataType::GetDataType(kQvlTypeLongInt, true, 6);
      TQvlDataValue null;
      source->SetNull(null);
      if (way == 2) {
        variable.SetValue(null, column->GetNullableType(true));
        variable.SetDataType(column);
      }
      ASSERT_NE(variable.DataType(), nullptr);
      // The column type itself admits no NULL, so the variable takes a nullable type in its place;
      // otherwise SetNull would have nothing to store a NULL as.
      EXPECT_TRUE(variable.DataType()->Nullable());
      variable.SetNull();
      EXPECT_TRUE(variable.DataType()->IsNull(variable.Value()));
      // The LongInt source is tried on integer kinds and float, not on the date and string
      // columns.
      if (IsIntegerTypeCode(kind) || kind == kQvlTypeFloat) {
        variable.SetValue(null, source);
        EXPECT_TRUE(variable.DataType()->IsNull(variable.Value()));
        TQvlDataValue zero;
        // Zero follows the NULL on the same variable, to show that the number 0 is not mistaken
        // for NULL.
        source->SetInteger(zero, 0);
        variable.SetValue(zero, source);
        EXPECT_FALSE(variable.DataType()->IsNull(variable.Value()));
        source->DoneValue(zero);
      }
      source->DoneValue(null);
    }
  }
}

// Integers of one kind stored into a variable of another kind give what the
// general conversion into the variable's type gives (refused, NULL or
// default alike), except that a number beyond the variable's kind is
// refused with the range error instead of narrowed to its low bits; each
// pair of kinds one value after another so that what one pair found never
// serves another.
TEST(QvlSqlVariableTest, IntegersOfAnotherKindConvertAsTheGeneralConversion) {
  const int16_t kinds[] = {kQvlTypeInt16, kQvlTypeByte,  kQvlTypeBoolean, kQvlTypeRecordId,
                           kQvlTypeLink,  kQvlTypeLongInt, kQvlTypeInt64,   kQvlTypeFloat};
  // The values lie around the limits of the kinds. Cut to low bits, 256 would become 0 in one
  // byte, 70000 would become 4464 in 16 bits and 2^32 would become 0 in 32 bits, so narrowing
  // would show as a wrong number instead of an error.
  const int64_t values[] = {0, 1, -1, 255, 256, 70000, int64_t{1} << 32, -(int64_t{1} << 40)};
  for (const bool nullable : {true, false}) {
    for (const int16_t to : kinds) {
      const TQvlDataType* declared = TQvlDataType::GetDataType(to, nullable, 6);
      ASSERT_NE(declared, nullptr) << to;
      // One variable serves every source kind and both rounds. The second round comes back to the
      // first kind after the last one, so a conversion remembered for the wrong pair would show
      // up.
      TQvlSqlVariable variable(u"P", declared);
      const TQvlDataType* target = variable.DataType();
      ASSERT_EQ(target, TQvlSqlVariable::HoldingType(declared));
      const int16_t kind = target->ColumnType();
      for (int round = 0; round < 2; ++round) {
        for (const int16_t from : kinds) {
          const TQvlDataType* source = TQvlDataType::GetDataType(from, true, 6);
          // Float is tested as a target but not as a source, and equal types need no conversion.
          if (from == kQvlTypeFloat || source == target) continue;
          // The index runs one past the array on purpose: the last pass stands for NULL.
          for (size_t v = 0; v <= std::size(values); ++v) {
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to) + " value " + std::to_string(v));
            TQvlDataValue value;
            // Some source kinds may refuse a value themselves; such a value never reaches the
            // variable and is passed over.
            bool settable = true;
            try {
              if (v == std::size(values))
                source->SetNull(value);
              else
                source->SetInteger(value, values[v]);
            } catch (const std::exception&) {
              settable = false;
            }
            if (!settable) continue;
            TQvlDataValue expected;
            std::string expectedError;
            // The index is tested before values[v] is read, since the NULL pass has no element
            // there. Float has no integer range, so nothing counts as beyond it.
            const bool beyond = kind != kQvlTypeFloat && v < std::size(values) &&
                                (values[v] < IntegerKindMinimum(kind) || values[v] > IntegerKindMaximum(kind));
            try {
              // For a number beyond the range this throws first and Convert is not reached, so the
              // expected error is the range error and not a narrowed value.
              if (beyond) CheckIntegerKindRange(kind, values[v]);
              TQvlDataType::Convert(value, expected, source, target, true);
            } catch (const std::exception& e) {
              expectedError = e.what();
            }
            if (beyond) {
              EXPECT_NE(expectedError.find("exceeds the allowed range"), std::string::npos) << expectedError;
            }
            std::string error;
            try {
              variable.SetValue(value, source);
            } catch (const std::exception& e) {
              error = e.what();
            }
            // Both texts are empty on success, so this also catches a case where just one of the
            // two sides refuses the value.
            EXPECT_EQ(error, expectedError);
            if (error.empty() && expectedError.empty()) {
              // NULL is compared first, because a number can be read only when there is one.
              EXPECT_EQ(target->IsNull(variable.Value()), target->IsNull(expected));
              if (!target->IsNull(expected)) {
                if (kind == kQvlTypeFloat)
                  EXPECT_EQ(target->GetDouble(variable.Value()), target->GetDouble(expected));
                else
                  EXPECT_EQ(target->GetInteger(variable.Value()), target->GetInteger(expected));
              }
            }
            target->DoneValue(expected);
            source->DoneValue(value);
          }
        }
      }
    }
  }
}

TEST(QvlSqlVariableTest, UntypedVariable) {
  TQvlSqlVariable variable(u"X", nullptr);
  EXPECT_EQ(variable.ColumnType(), 0x9D);
  TQvlSqlVariable source(u"S", StringType());
  TQvlDataValue text;
  StringType()->SetWideString(text, StringView(u"abc"));
  source.SetValue(text, StringType());
  StringType()->DoneValue(text);
  // An untyped variable takes over the type of the source along with its value.
  variable.AssignValue(source);
  EXPECT_EQ(variable.DataType(), StringType());
  EXPECT_EQ(StringType()->GetWideString(variable.Value()), u"abc");

  // Changing the type drops the value instead of converting it: "abc" is gone, and the variable is
  // empty until it is set again.
  variable.SetDataType(IntegerType());
  EXPECT_TRUE(TQvlDataType::IsEmpty(variable.Value()));
}

// The copy takes over names, types and order but not the values: 7 and "text" stay in the
// original, and the new variables hold NULL.
TEST(QvlSqlVariableListTest, CopyHoldsNulls) {
  TQvlSqlVariableList list;
  // The list takes ownership and returns a plain pointer, which is good only as long as the list
  // keeps the variable.
  TQvlSqlVariable* a = list.AddVariable(std::make_unique<TQvlSqlVariable>(u"Alpha", IntegerType()));
  TQvlSqlVariable* b = list.AddVariable(std::make_unique<TQvlSqlVariable>(u"Beta", StringType()));
  TQvlDataValue v;
  IntegerType()->SetInteger(v, 7);
  a->SetValue(v, IntegerType());
  // The value still carries the integer 7, so it is replaced by an empty one before the string
  // type writes to it.
  StringType()->SetWideString(v = TQvlDataValue{}, StringView(u"text"));
  b->SetValue(v, StringType());
  StringType()->DoneValue(v);

  auto copy = TQvlSqlVariableList::CreateCopy(list);
  ASSERT_EQ(copy->Count(), 2);
  for (int32_t i = 0; i < 2; ++i) {
    const TQvlSqlVariable* original = list.GetVariable(i);
    const TQvlSqlVariable* clone = copy->GetVariable(i);
    EXPECT_NE(clone, original);
    EXPECT_EQ(clone->Name(), original->Name());
    EXPECT_EQ(clone->DataType(), original->DataType());
    EXPECT_TRUE(clone->DataType()->IsNull(clone->Value()));
  }
  EXPECT_EQ(IntegerType()->GetInteger(a->Value()), 7);
  // Names are found without regard to case. Positions start at 0, so 2 is already past the end and
  // gives nullptr, as an unknown name does.
  EXPECT_EQ(copy->FindVariable(u"BETA"), copy->GetVariable(1));
  EXPECT_EQ(copy->FindVariable(u"Gamma"), nullptr);
  EXPECT_EQ(copy->GetVariable(2), nullptr);
}

}  // namespace
}  // namespace engine

// Parameters: ParseSQL finds ":name" outside quotes and brackets, once per
// name; values, types, lookups by name and values taken from a field.
#include "platform/data/Params.h"

#include <gtest/gtest.h>

#include "platform/data/Component.h"
#include "platform/rtl/Exception.h"

namespace platform::data {
namespace {

std::vector<String> Names(const TParams& params) {
  std::vector<String> names;
  for (int32_t i = 0; i < params.Count(); ++i) names.push_back(params.Items(i).Name());
  return names;
}

TEST(ParseSQL, FindsParametersOutsideQuotesAndBrackets) {
  struct Case {
    const char16_t* Sql;
    std::vector<String> Params;
    const char16_t* Text;
  };
  const Case cases[] = {
      {u"a=:P1 AND b=':x' AND [c:d]=:P2 OR e=:P1", {u"P1", u"P2"},
       u"a=? AND b=':x' AND [c:d]=? OR e=?"},
      {u"SELECT * FROM t WHERE a=:", {}, u"SELECT * FROM t WHERE a=:"},
      {u"x=\"a:b\" AND y=:Wert", {u"Wert"}, u"x=\"a:b\" AND y=?"},
      {u"x='it''s :no' AND y=:p AND z=:P", {u"p"}, u"x='it''s :no' AND y=? AND z=?"},
      {u"a=:Größe_1,b=:2", {u"Größe_1", u"2"}, u"a=?,b=?"},
      {u"a := 1", {}, u"a := 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::rtl::StringToUtf8(c.Sql));
    TParams params;
    EXPECT_EQ(params.ParseSQL(c.Sql, true), c.Text);
    EXPECT_EQ(Names(params), c.Params);
    for (int32_t i = 0; i < params.Count(); ++i) {
      EXPECT_EQ(params.Items(i).ParamType(), TParamType::ptInput);
      EXPECT_EQ(params.Items(i).DataType(), TFieldType::ftUnknown);
    }
  }
}

TEST(ParseSQL, WithoutCreateOnlyRewritesTheText) {
  TParams params;
  EXPECT_EQ(params.ParseSQL(u"a=:x", false), u"a=?");
  EXPECT_EQ(params.Count(), 0);
}

TEST(Params, ValuesSetTypesAndBound) {
  TParams params;
  TParam& p = params.CreateParam(TFieldType::ftUnknown, u"P1", TParamType::ptInput);
  EXPECT_FALSE(p.Bound());
  EXPECT_TRUE(p.IsNull());
  p.SetValue(Variant(uint16_t{7}));
  EXPECT_TRUE(p.Bound());
  EXPECT_EQ(p.DataType(), TFieldType::ftWord);
  EXPECT_EQ(p.Value().VarType(), platform::rtl::TVarType::varWord);
  p.SetAsDate(45000.0);
  EXPECT_EQ(p.DataType(), TFieldType::ftDate);
  p.SetAsBlob({1, 2, 3});
  EXPECT_EQ(p.Value().Bytes().size(), 3u);
  p.Clear();
  EXPECT_TRUE(p.IsNull());
  EXPECT_FALSE(p.Bound());
  EXPECT_EQ(p.DataType(), TFieldType::ftBlob);
  p.SetSize(12);
  EXPECT_EQ(p.Size(), 12);
}

TEST(Params, ParamByNameAndAssignValues) {
  TComponent query;
  query.SetName(u"Query1");
  TParams params(&query);
  params.ParseSQL(u"a=:Kunde AND b=:Datum", true);
  EXPECT_EQ(&params.ParamByName(u"KUNDE"), &params.Items(0));
  try {
    params.ParamByName(u"Fehlt");
    FAIL();
  } catch (const platform::rtl::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Query1: Parameter 'Fehlt' nicht gefunden");
  }
  TParams source;
  source.CreateParam(TFieldType::ftInteger, u"kunde", TParamType::ptInput).SetAsInteger(42);
  source.CreateParam(TFieldType::ftString, u"Andere", TParamType::ptInput).SetAsString(u"x");
  params.AssignValues(source);
  EXPECT_EQ(params.Count(), 2);
  EXPECT_EQ(params.Items(0).AsInteger(), 42);
  EXPECT_EQ(params.Items(0).DataType(), TFieldType::ftInteger);
  EXPECT_TRUE(params.Items(0).Bound());
  EXPECT_TRUE(params.Items(1).IsNull());
  EXPECT_FALSE(params.IsEqual(source));
}

// A field as a data set's field will offer it.
class TFakeField : public IField {
 public:
  String FieldName() const override { return u"Kunde"; }
  TFieldType DataType() const override { return TFieldType::ftWideString; }
  int32_t Size() const override { return 30; }
  Variant Value() const override { return Null ? Variant::Null() : Variant(String(u"Meier")); }
  bool Null = false;
};

TEST(Params, AssignFieldTakesTypeAndValue) {
  TParams params;
  TParam& p = params.CreateParam(TFieldType::ftInteger, u"KUNDE", TParamType::ptInput);
  TFakeField field;
  p.AssignField(field);
  EXPECT_EQ(p.Name(), u"KUNDE");
  EXPECT_EQ(p.DataType(), TFieldType::ftWideString);
  EXPECT_EQ(p.Size(), 30);
  EXPECT_EQ(p.AsString(), u"Meier");
  EXPECT_TRUE(p.Bound());
  field.Null = true;
  p.AssignField(field);
  EXPECT_TRUE(p.IsNull());
  TParam& unnamed = params.AddParam();
  unnamed.AssignField(field);
  EXPECT_EQ(unnamed.Name(), u"Kunde");
}

}  // namespace
}  // namespace platform::data

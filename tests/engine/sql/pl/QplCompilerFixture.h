// A small language library and a compile environment with two fake tables
// for the compiler's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/sql/pl/QplClass.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplLibrary.h"
#include "engine/storage/types/QvlEnumType.h"

namespace engine::test {

// Gives compiler tests a small fixed world: shorthands for types, an environment that answers name
// lookups from two made-up tables, and a fixture that fills a library and turns source text into a
// token stream. The compiler asks the environment for relation and column numbers, and these
// appear in the code it writes. Classes and procedures are numbered in the order they are added,
// so a change of that order changes the code that tests expect.
inline const TQvlDataType* PlType(int16_t Code) { return TQvlDataType::GetQuorvelPLDataType(Code); }
inline const TQvlDataType* IntegerType() { return PlType(kQvlTypeInt64); }
inline const TQvlDataType* StringType() { return PlType(kQvlTypeWideString); }
inline const TQvlDataType* RealType() { return PlType(kQvlTypeFloat); }

// Tables "Orders" (relation 3: Id integer, Amount real, Note string) and
// "Items" (relation 5: Id integer, Qty integer); "Gold" is a value of a
// database enumeration.
class TTestEnvironment : public TQplDbEnvironment {
 public:
  struct TTable {
    String Name;
    TQvlRltnIdx RltnIdx;
    std::vector<std::pair<String, const TQvlDataType*>> Columns;
  };

  explicit TTestEnvironment(TQplLibrary* Library) : TQplDbEnvironment(Library, nullptr) {
    FTables = {{u"Orders", 3, {{u"Id", IntegerType()}, {u"Amount", RealType()}, {u"Note", StringType()}}},
               {u"Items", 5, {{u"Id", IntegerType()}, {u"Qty", IntegerType()}}}};
    // Only relation 3 is made available, so a bare "Amount" resolves to Orders, while a column of
    // Items has to be written with its table, as in "Items.Qty".
    TQvlRltnIdxSet available;
    available.set(3);
    SetAvailableRltnIdxs(available);
    SetPrimaryRltnIdx(3);
  }

  // Searches both tables whether or not they are available, ignoring case. RltnIdx keeps its old
  // value when nothing matches.
  bool FindCursor(StringView Name, TQvlRltnIdx& RltnIdx) const override {
    for (const TTable& t : FTables)
      if (platform::rtl::SameText(t.Name, Name)) {
        RltnIdx = t.RltnIdx;
        return true;
      }
    return false;
  }
  bool FindTableColumn(TQvlRltnIdx RltnIdx, StringView Name, const TQvlDataType*& ResultType,
                       int32_t& ColumnNo) const override {
    for (const TTable& t : FTables) {
      if (t.RltnIdx != RltnIdx) continue;
      for (size_t i = 0; i < t.Columns.size(); ++i)
        if (platform::rtl::SameText(t.Columns[i].first, Name)) {
          ResultType = t.Columns[i].second;
          // Column numbers start at 1, so Amount, at index 1 of Orders, is column 2.
          ColumnNo = static_cast<int32_t>(i + 1);
          return true;
        }
    }
    return false;
  }
  // Lookup of a bare column name. It tries the available relations and leaves type and column
  // number to the overload above, adding the relation itself. "Qty" is therefore not found,
  // although Items has it.
  bool FindTableColumn(StringView Name, TQvlRltnIdx& RltnIdx, const TQvlDataType*& ResultType,
                       int32_t& ColumnNo) const override {
    for (const TTable& t : FTables)
      if (AvailableRltnIdxs().test(static_cast<size_t>(t.RltnIdx)) &&
          FindTableColumn(t.RltnIdx, Name, ResultType, ColumnNo)) {
        RltnIdx = t.RltnIdx;
        return true;
      }
    return false;
  }
  bool FindDbEnumValue(StringView Name, int32_t& EnumValue) const override {
    if (!platform::rtl::SameText(Name, u"Gold")) return false;
    EnumValue = 3;
    return true;
  }

 private:
  std::vector<TTable> FTables;
};

// Makes input parameters only. Tests that need a var parameter declare it in the source text.
inline std::unique_ptr<TQplParameter> Param(const char16_t* Name, const TQvlDataType* Type) {
  return std::make_unique<TQplParameter>(Name, tppIn, Type);
}

// Mandatory says how many leading parameters a call must give. The default -1, or a number not
// below the parameter count, leaves the count untouched, while 0 makes all of them optional.
inline std::unique_ptr<TQplProcedure> Proc(const char16_t* Name, const TQvlDataType* Result,
                                           TQplProcedureAttributes Attributes,
                                           std::vector<std::unique_ptr<TQplParameter>> Params = {},
                                           int32_t Mandatory = -1) {
  auto p = std::make_unique<TQplProcedure>(0, Name, Result, Attributes, u"");
  const int32_t count = static_cast<int32_t>(Params.size());
  TQplParameterList list;
  for (auto& param : Params) list.push_back(std::move(param));
  // The list is set before the mandatory count, which refers to it.
  p->SetParameters(std::move(list));
  if (Mandatory >= 0 && Mandatory < count) p->SetMandatoryParamCount(Mandatory);
  return p;
}

// Class 1 "System" (default): Len(s: string): integer; Beep (side effect);
// Pad(a, b: integer optional): integer; Today: integer. Class 2 "Person":
// Name (property), Age (read-only property), Greet(n: integer): string,
// static Create: Person. Enumeration "Color" (Red 0, Green 1, Blue 2) and
// the dot procedure "skip".
class QplCompilerTest : public ::testing::Test {
 protected:
  // The order gives the numbers seen in calls: System is class 1 with Len 0, Beep 1, Pad 2 and
  // Today 3. Person is class 2 with Name 0, Age 1, Greet 2 and Create 3. Append new entries at the
  // end of their class.
  QplCompilerTest() {
    auto system = std::make_unique<TQplClass>(u"System", true, nullptr, u"System");
    std::vector<std::unique_ptr<TQplParameter>> len;
    len.push_back(Param(u"s", StringType()));
    system->AddProcedure(Proc(u"Len", IntegerType(), {cmaStatic}, std::move(len)));
    system->AddProcedure(Proc(u"Beep", nullptr, {cmaStatic, cmaSideEffect}));
    std::vector<std::unique_ptr<TQplParameter>> pad;
    pad.push_back(Param(u"a", IntegerType()));
    pad.push_back(Param(u"b", IntegerType()));
    // The last 0 makes a and b optional, so Pad(1) compiles and b is filled in.
    system->AddProcedure(Proc(u"Pad", IntegerType(), {cmaStatic}, std::move(pad), 0));
    system->AddProcedure(Proc(u"Today", IntegerType(), {cmaStatic}));
    FLibrary.AddClass(std::move(system));

    auto person = std::make_unique<TQplClass>(u"Person", false, nullptr, u"Person");
    // Create returns its own class, so it needs a plain pointer. The pointer stays valid when
    // ownership moves to the library, because the object itself does not move.
    TQplClass* personClass = person.get();
    person->AddProcedure(Proc(u"Name", StringType(), {cmaProperty}));
    person->AddProcedure(Proc(u"Age", IntegerType(), {cmaProperty, cmaReadOnly}));
    std::vector<std::unique_ptr<TQplParameter>> greet;
    greet.push_back(Param(u"n", IntegerType()));
    person->AddProcedure(Proc(u"Greet", StringType(), {}, std::move(greet)));
    person->AddProcedure(Proc(u"Create", personClass, {cmaStatic}));
    FLibrary.AddClass(std::move(person));

    const TQvlEnumItem colors[] = {{u"Red", 0}, {u"Green", 1}, {u"Blue", 2}};
    FLibrary.AddEnumeration(std::make_unique<TQvlEnumType>(u"Color", false, false, colors, 6));
    FLibrary.AddDotProcedure(Proc(u"skip", nullptr, {}));
  }

  // Compiles one module (or job, by the file name) and returns the code.
  std::string CompileUnit(const String& Source, const String& FilePath = u"main.qpl") {
    // A path ending in ".job" is compiled as a report job, others as a module. An error leaves as
    // an exception, and then no code is returned.
    TQplUnitList units;
    units.Add({FilePath, u"", u"", Source});
    FCompiler.Compile(units, u"", &FEnvironment, FProgram);
    return FProgram.TokenStream();
  }

  // The order matters: the environment takes the library's address and the compiler the
  // environment's, so each is built after, and destroyed before, what it points to.
  TQplLibrary FLibrary;
  TTestEnvironment FEnvironment{&FLibrary};
  TQPlProgram FProgram;
  TQplCompiler FCompiler{&FEnvironment};
};

// Two upper-case digits for each byte with single blanks between and none at the ends, the form in
// which expected code is written.
inline std::string Hex(const std::string& Bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < Bytes.size(); ++i) {
    // Without the cast a byte such as EF could be a negative char and would print as FFFFFFEF
    // instead of EF.
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(Bytes[i]));
    if (i > 0) out += ' ';
    out += buf;
  }
  return out;
}

}  // namespace engine::test

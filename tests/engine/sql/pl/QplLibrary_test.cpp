// Tests of the language library's registry: stable ids across removals,
// lookups by language, default classes and array classes.

#include "engine/sql/pl/QplLibrary.h"

#include <gtest/gtest.h>
#include "tests/engine/sql/pl/QplTestSupport.h"

namespace engine {
namespace {

using namespace pl_test;

// Fills a registry with four classes, three enumerations and a dot procedure before each test,
// then looks entries up and removes some. Ids are positions counted from 1, and 0 means not found,
// so the order in which SetUp adds things fixes the ids that the tests expect. Removing an entry
// in the middle leaves a gap, and later entries keep their ids.
std::unique_ptr<TQvlEnumType> Enumeration(const char16_t* Name) {
  const TQvlEnumItem items[] = {{u"One", 1}, {u"Two", 2}};
  return std::make_unique<TQvlEnumType>(Name, false, false, items, 6);
}

class QplLibraryTest : public ::testing::Test {
 protected:
  // The ids are System 1, File 2, Math 3 and Strings 4 for the classes, and Colour 1, Shape 2 and
  // Size 3 for the enumerations.
  void SetUp() override {
    library.AddClass(std::make_unique<TQplClass>(u"System", true, nullptr, u"System"));
    library.AddClass(std::make_unique<TQplClass>(u"File", false, nullptr, u"Datei"));
    auto math = std::make_unique<TQplClass>(u"Math", true, nullptr, u"Mathe");
    math->AddProcedure(Member(u"Abs", {cmaStatic}));
    math->AddProcedure(Member(u"Max", {cmaStatic}));
    library.AddClass(std::move(math));
    auto strings = std::make_unique<TQplClass>(u"Strings", true, nullptr, u"Texte");
    // Max exists in Math as well, and both are default classes, so a search without a class name
    // has two candidates.
    strings->AddProcedure(Member(u"Max", {cmaStatic}));
    library.AddClass(std::move(strings));
    library.AddEnumeration(Enumeration(u"Colour"));
    library.AddEnumeration(Enumeration(u"Shape"));
    library.AddEnumeration(Enumeration(u"Size"));
    library.AddDotProcedure(Member(u"Length"));
  }
  TQplLibrary library;
};

TEST_F(QplLibraryTest, ClassIdsArePositions) {
  EXPECT_EQ(library.MaxClassId(), 4);
  EXPECT_EQ(library.GetClass(2)->Id(), 2);
  EXPECT_EQ(library.GetClass(0), nullptr);
  EXPECT_EQ(library.GetClass(5), nullptr);
  // A name counts only in the languages asked for: Datei is the German name of File and is unknown
  // in English.
  EXPECT_EQ(library.FindClass(u"Datei", {tlnEnglish}), 0);
  EXPECT_EQ(library.FindClass(u"Datei", {tlnGerman, tlnEnglish}), 2);
  EXPECT_EQ(library.FindClass(u"file", {tlnEnglish}), 2);
  EXPECT_EQ(library.FindClass(u"File", {tlnGerman}), 0);
  // Procedures count from 0 within their class, unlike class ids: index 1 in Math is Max, behind
  // Abs.
  EXPECT_EQ(library.GetStaticProcedure(3, 1)->Name(), u"Max");
}

TEST_F(QplLibraryTest, IdsStayAfterARemoval) {
  library.RemoveClass(u"file");
  EXPECT_EQ(library.GetClass(2), nullptr);
  EXPECT_EQ(library.FindClass(u"Math", {tlnEnglish}), 3);
  EXPECT_EQ(library.FindClass(u"File", {tlnEnglish}), 0);
  EXPECT_EQ(library.MaxClassId(), 4);
  // The last entry goes away.
  library.RemoveClass(u"Strings");
  // With no entry behind it no gap is needed, so the highest id falls from 4 to 3.
  EXPECT_EQ(library.MaxClassId(), 3);

  library.RemoveEnumeration(u"Shape");
  EXPECT_EQ(library.GetEnumeration(2), nullptr);
  EXPECT_EQ(library.FindEnumeration(u"size"), 3);
  EXPECT_EQ(library.FindEnumeration(u"Shape"), 0);
  // The count includes the gap left by Shape, so it serves as the highest id and not as the number
  // of living entries.
  EXPECT_EQ(library.EnumerationCount(), 3);
}

TEST_F(QplLibraryTest, RemovingAnUnknownNameChangesNothing) {
  library.RemoveClass(u"Nothing");
  library.RemoveEnumeration(u"Nothing");
  EXPECT_EQ(library.MaxClassId(), 4);
  EXPECT_EQ(library.EnumerationCount(), 3);
  for (int32_t id = 1; id <= 4; ++id) EXPECT_NE(library.GetClass(id), nullptr);
  for (int32_t id = 1; id <= 3; ++id) EXPECT_NE(library.GetEnumeration(id), nullptr);
}

TEST_F(QplLibraryTest, LastDefaultClassWins) {
  uint16_t classId = 0;
  // Starts at -1 so that the expected 0 proves that the index was written.
  int32_t idx = -1;
  ASSERT_TRUE(library.FindStaticDefaultProcedure(u"max", classId, {tlnEnglish}, idx));
  EXPECT_EQ(classId, 4);
  EXPECT_EQ(idx, 0);
  ASSERT_TRUE(library.FindStaticDefaultProcedure(u"Abs", classId, {tlnEnglish}, idx));
  EXPECT_EQ(classId, 3);
  EXPECT_FALSE(library.FindStaticDefaultProcedure(u"Open", classId, {tlnEnglish}, idx));
}

TEST_F(QplLibraryTest, DotProceduresAndArrayClasses) {
  EXPECT_EQ(library.FindDotProcedure(u"LENGTH", {}), 1);
  EXPECT_EQ(library.FindDotProcedure(u"Width", {tlnEnglish}), 0);
  EXPECT_EQ(library.GetDotProcedure(1)->Name(), u"Length");
  EXPECT_EQ(library.GetArrayClass(IntegerType()), nullptr);
  library.AddClass(std::make_unique<TQplArrayClass>(u"IntegerArray", IntegerType()));
  // Array classes share the numbering of the other classes, so this one follows Strings as 5.
  EXPECT_EQ(library.GetArrayClass(IntegerType())->Id(), 5);

  library.Clear();
  EXPECT_EQ(library.MaxClassId(), 0);
  EXPECT_EQ(library.DotProcedureCount(), 0);
  // Clear drops classes and dot procedures but keeps the enumerations.
  EXPECT_EQ(library.EnumerationCount(), 3);
}

}  // namespace
}  // namespace engine

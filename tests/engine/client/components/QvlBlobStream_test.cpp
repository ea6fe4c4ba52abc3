// The blob stream over a data set's blob cache (header word, reads and
// writes, seeks, wide strings), the relation lists and the field classes
// for wide memos and link ids.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/client/components/QvlDataSet.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/components/QvlFields.h"
#include "engine/client/components/QvlRelations.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::components {
namespace {
namespace blob_stream_test {

using platform::data::TBlobStreamMode;
using platform::rtl::TSeekOrigin;

// The cases follow one pattern: an odd word is a blob that is not embedded and the next even word
// is the same format embedded, so BMP takes 1 and 2 and PNG takes 13 and 14. Word 0 stands apart
// as unknown and embedded.
TEST(QvlBlobHeader, WordEncodesFormatAndEmbeddingBothWays) {
  struct TCase {
    TQvlBlobFormat Format;
    bool Embedded;
    uint16_t Word;
  };
  const TCase cases[] = {
      {TQvlBlobFormat::tbfUnknown, true, 0},  {TQvlBlobFormat::tbfBMP, false, 1},
      {TQvlBlobFormat::tbfBMP, true, 2},      {TQvlBlobFormat::tbfJPG, true, 12},
      {TQvlBlobFormat::tbfPNG, false, 13},    {TQvlBlobFormat::tbfPNG, true, 14},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(BlobHeaderWord(c.Format, c.Embedded), c.Word);
    TQvlBlobFormat format{};
    // Starting from false proves that decoding sets the flag, because words 0, 2, 12 and 14 must
    // turn it true.
    bool embedded = false;
    DecodeBlobHeaderWord(c.Word, format, embedded);
    EXPECT_EQ(format, c.Format) << c.Word;
    EXPECT_EQ(embedded, c.Embedded) << c.Word;
  }
}

TEST(QvlRelations, TextJoinsTheLinksThatStay) {
  TRelations relations;
  relations.SetLink(0, 5, u"A");
  // Record id 0 counts as no link, so slot 1 holds a text that never reaches the joined one.
  relations.SetLink(1, 0, u"B");
  EXPECT_EQ(relations.Text(), u"A");
  relations.SetLink(3, 7, u"D");
  EXPECT_EQ(relations.Count(), 4);
  EXPECT_EQ(relations.Items(2), nullptr) << "an empty slot";
  EXPECT_EQ(relations.Items(3)->OldRecordId, -1) << "not stored yet";
  EXPECT_EQ(relations.Text(), u"A/D");
  relations.SetLink(4, 9, u"");
  EXPECT_EQ(relations.Text(), u"A/D") << "an empty indication is left out";
  // Emptying the links and clearing the list both keep the slots: the count stays at 5, the
  // highest index 4 plus one.
  relations.RemoveAllLinks();
  EXPECT_EQ(relations.Text(), u"");
  relations.Clear();
  EXPECT_EQ(relations.Count(), 5) << "the slots stay";
  EXPECT_EQ(relations.Items(0), nullptr);
  EXPECT_EQ(relations.Items(-1), nullptr);
}

// A data set on one table of blob columns.
class TBlobDataSet : public TQvlDataSet {
 protected:
  void OpenTableHandle() override {
    TQvlDatabase& database = Database();
    const int16_t relation = database.OpenTableHandle(
        u"Blobs", u"", false, database.TableRights(false, kAllAccessRights, TQvlFlushMode::tfmDefault));
    // A failed assertion leaves just this function, so FHandle is then not set here and the open
    // carries on without a new handle.
    ASSERT_GT(relation, 0);
    FHandle = QvlTableCreate(relation, u"Blobs");
  }
};

TQvlFieldSpec Column(const char16_t* Name, int16_t Type) {
  TQvlFieldSpec spec{};
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41, Name);
  spec.FldType = Type;
  spec.Options = 0x20;
  return spec;
}

class QvlBlobStreamTest : public ::testing::Test {
 protected:
  // The database must exist and be open under its name before the data set, which finds it through
  // the same name, is opened.
  void SetUp() override {
    Database.SetDatabaseName(u"BlobTest");
    Database.SetLocation(Folder.Dir + u"db");
    Database.CreateDatabase();
    Database.Open();
    TQvlTableInfo info{};
    // copy writes no terminator; the zeroed struct supplies it as long as the name is shorter than
    // the field.
    String(u"Blobs").copy(info.FileName, 256);
    String(u"Quorvel").copy(info.Language, 41);
    info.Level = 6;
    info.Capacity = 10;
    const TQvlFieldSpec fields[] = {Column(u"Pic", kQvlTypeBlob), Column(u"Memo", kQvlTypeMemo),
                                    Column(u"Wide", kQvlTypeWideMemo)};
    ASSERT_EQ(QvlSessCreateTable(Database.Handle(), &info, nullptr, 3, fields, 0, nullptr, 0, nullptr, 0, nullptr), 0);
    Ds = std::make_unique<TBlobDataSet>();
    Ds->SetDatabaseName(u"BlobTest");
    Ds->Open();
  }
  void TearDown() override { Ds.reset(); }

  std::unique_ptr<TQvlBlobStream> Stream(const char16_t* Field, TBlobStreamMode Mode) {
    auto stream = Ds->CreateBlobStream(Ds->FieldByName(Field), Mode);
    // release gives up the base pointer, so the new unique_ptr is the sole owner of the same
    // stream under its engine type.
    return std::unique_ptr<TQvlBlobStream>(dynamic_cast<TQvlBlobStream*>(stream.release()));
  }

  // Members are destroyed in reverse order, so the folder outlives the engine library, the
  // database and the data set that work in it.
  catalog_test::TFolder Folder;
  TQvlEngineLibraryScope Library;
  TQvlDatabase Database;
  std::unique_ptr<TBlobDataSet> Ds;
};

TEST_F(QvlBlobStreamTest, AnUnknownFormatBlobStartsWithHeaderWordZeroAndReadsAfterIt) {
  Ds->Append();
  // The temporary stream is destroyed at the end of this statement, before the cached bytes are
  // examined.
  Stream(u"Pic", TBlobStreamMode::bmWrite)->WriteBuffer("data", 4);
  const std::vector<uint8_t> raw = Ds->CachedBlob(Ds->StateBuffer(), Ds->FieldByName(u"Pic")).Data;
  EXPECT_EQ(raw, (std::vector<uint8_t>{0, 0, 'd', 'a', 't', 'a'}));
  Ds->Post();
  auto read = Stream(u"Pic", TBlobStreamMode::bmRead);
  // The size counts the two header bytes, 2 + 4 = 6, while positions and reads cover just the four
  // content bytes.
  EXPECT_EQ(read->GetSize(), 6);
  EXPECT_EQ(read->GetPosition(), 0) << "positions count from the start of the content";
  char text[8] = {};
  EXPECT_EQ(read->Read(text, 8), 4);
  EXPECT_EQ(std::string(text), "data");
  EXPECT_EQ(Ds->FieldByName(u"Pic").AsString(), u"data");
}

TEST_F(QvlBlobStreamTest, AWriteStreamStartsEmptyAndASeekPastTheEndZeroFills) {
  Ds->Append();
  Ds->FieldByName(u"Memo").SetAsString(u"old value");
  Ds->Post();
  Ds->Edit();
  {
    auto stream = Stream(u"Memo", TBlobStreamMode::bmWrite);
    EXPECT_EQ(stream->GetSize(), 0) << "a write stream starts from empty data";
    stream->WriteBuffer("ab", 2);
    // Two bytes are written, so 2 + 4 gives position 6. The next byte lands there and makes the
    // size 7; three back from the end is then 4.
    EXPECT_EQ(stream->Seek(int64_t{4}, TSeekOrigin::soCurrent), 6);
    stream->WriteBuffer("z", 1);
    EXPECT_EQ(stream->Seek(-3, TSeekOrigin::soEnd), 4);
    EXPECT_EQ(stream->Seek(-100, TSeekOrigin::soCurrent), 0) << "clamped to the start";
  }
  const std::vector<uint8_t> expected{'a', 'b', 0, 0, 0, 0, 'z'};
  EXPECT_EQ(Ds->CachedBlob(Ds->StateBuffer(), Ds->FieldByName(u"Memo")).Data, expected);
  {
    // A second write stream drops the seven bytes of the first, so the post stores just the new
    // text.
    auto stream = Stream(u"Memo", TBlobStreamMode::bmWrite);
    stream->WriteBuffer("new", 3);
  }
  Ds->Post();
  EXPECT_EQ(Ds->FieldByName(u"Memo").AsString(), u"new");
  EXPECT_THROW(Stream(u"Memo", TBlobStreamMode::bmWrite), EDatabaseError) << "not editing";
}

TEST_F(QvlBlobStreamTest, WideMemosReadAsUtf16AndAnOddByteIsPadded) {
  Ds->Append();
  Ds->FieldByName(u"Wide").SetAsString(u"\u00e4\u20ac wide");
  Ds->Post();
  EXPECT_EQ(Ds->FieldByName(u"Wide").AsString(), u"\u00e4\u20ac wide");
  auto stream = Stream(u"Wide", TBlobStreamMode::bmRead);
  String text;
  // The text starts with the bytes E4 00 AC 20. Three of them give the whole unit 00E4 and a lone
  // AC, which is widened to 00AC, hence two characters.
  EXPECT_EQ(stream->ReadWideString(text, 3), 2);
  EXPECT_EQ(text, String(u"\u00e4") + char16_t(0x20AC & 0xFF)) << "the odd byte gets a zero high byte";
}

TEST_F(QvlBlobStreamTest, ReadOnlyBlobFieldsRefuseWriteStreams) {
  Ds->Append();
  Ds->FieldByName(u"Pic").SetReadOnly(true);
  // The data set is inserting here, so the refusal comes from the field's own read-only flag and
  // not from the state.
  EXPECT_THROW(Stream(u"Pic", TBlobStreamMode::bmWrite), EDatabaseError);
  Ds->Cancel();
}

}  // namespace blob_stream_test
}  // namespace
}  // namespace engine::components

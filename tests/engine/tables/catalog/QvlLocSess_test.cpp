// The local session: creating, opening, closing and deleting directory and
// single-file databases, the control file, shared and exclusive containers,
// station numbers and the factories.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "engine/storage/fs/mkCompoundFile.h"
#include "engine/storage/pages/QvlPageMan.h"
#include "engine/tables/access/QvlAccessor.h"
#include "engine/tables/table/QvlBaseTable.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "platform/os/File.h"
#include "platform/rtl/Random.h"

namespace engine::catalog_test {
namespace {

using LocalSessionTest = CatalogTest;

TEST_F(LocalSessionTest, ADirectoryDatabaseIsCreatedClosedAndReopened) {
  TLocal s;
  const String db = Folder.Dir + u"shop";
  ASSERT_EQ(s.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db, TQvlManagementLevel::tmlUnmanaged,
                                      TQvlEncryptionMethod::temNone, String()),
            0);
  // Creating a database leaves the session closed, so a separate Open has to follow before the
  // catalog can be used.
  ASSERT_EQ(s.Open(db), 0) << s.LastError();
  EXPECT_TRUE(s.Session->IsOpen());
  EXPECT_EQ(s.Services().DatabaseType(), TQvlDatabaseType::dbtDbDirectory);
  EXPECT_FALSE(s.Catalog().IsSingleFile());
  ASSERT_EQ(CreateOrders(s.Catalog(), u"Orders"), 0) << s.LastError();
  EXPECT_TRUE(Folder.Exists(u"shop/Orders.qvlt"));
  EXPECT_EQ(s.Catalog().RelationCount(), 0) << "a new table is left closed";
  EXPECT_EQ(s.Session->CloseDb(), 0);
  EXPECT_FALSE(s.Session->IsOpen());

  // OpenDb takes no path. The session opens the location it was given by the earlier Open, and
  // finding Orders again below proves that.
  ASSERT_EQ(s.Session->OpenDb(), 0) << s.LastError();
  // A positive result is the index of the opened relation, here 1 for the first table opened;
  // errors come back as negative codes.
  EXPECT_EQ(s.Catalog().TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false), 1) << s.LastError();
  EXPECT_EQ(s.Catalog().RelationCount(), 1);
  // The table was created as "Orders" and is looked up as "orders", so the search must ignore case
  // and still give index 1.
  EXPECT_EQ(s.Catalog().FindRltnIdx(u"orders"), 1);
  s.Session->CloseDb();
  // The table was left open on purpose. CloseDb has to drop it from the catalog, which brings the
  // count from 1 back to 0.
  EXPECT_EQ(s.Catalog().RelationCount(), 0);
}

TEST_F(LocalSessionTest, ASingleFileDatabaseIsCreatedClosedAndReopened) {
  TLocal s;
  const String db = Folder.Dir + u"sales";
  ASSERT_EQ(s.Session->CreateDatabase(TQvlDatabaseType::dbtSingleFile, db, TQvlManagementLevel::tmlUnmanaged,
                                      TQvlEncryptionMethod::temNone, String()),
            0);
  // The path was given without an extension; the container on disk gets ".qvld" appended.
  EXPECT_TRUE(Folder.Exists(u"sales.qvld"));
  EXPECT_TRUE(TmkCompoundFileIntf::IsCompoundFile(db + u".qvld"));
  // A second creation at the same place is refused with -54 instead of replacing the container
  // made above.
  EXPECT_EQ(s.Session->CreateDatabase(TQvlDatabaseType::dbtSingleFile, db, TQvlManagementLevel::tmlUnmanaged,
                                      TQvlEncryptionMethod::temNone, String()),
            -54);

  // A location without extension that names nothing opens name.qvld.
  ASSERT_EQ(s.Open(db), 0) << s.LastError();
  // Opening replaces the short location with the file actually found, so later readers of Location
  // see "sales.qvld" and not "sales".
  EXPECT_EQ(s.Catalog().Location(), db + u".qvld");
  EXPECT_TRUE(s.Catalog().IsSingleFile());
  EXPECT_EQ(s.Services().DatabaseType(), TQvlDatabaseType::dbtSingleFile);
  ASSERT_EQ(CreateOrders(s.Catalog(), u"Orders"), 0) << s.LastError();
  EXPECT_FALSE(Folder.Exists(u"Orders.qvlt")) << "the table lives inside the container";
  s.Session->CloseDb();

  // Now the full file name is used. It has to lead to the same container, which the table created
  // in the first session shows.
  ASSERT_EQ(s.Open(db + u".qvld"), 0) << s.LastError();
  const int16_t idx = s.Catalog().TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
  ASSERT_EQ(idx, 1) << s.LastError();
  EXPECT_EQ(s.Catalog().GetRelation(idx)->ColumnCount(), 2);
  platform::rtl::TStringList names;
  // The list comes from the container, not from a folder listing, and has to hold the user's table
  // alone.
  s.Catalog().GetTableNames(names);
  ASSERT_EQ(names.Count(), 1u);
  EXPECT_EQ(names[0], u"Orders");
  s.Session->CloseDb();
}

TEST_F(LocalSessionTest, LocationsThatNameNothingOrAFileInADatabaseFolder) {
  TLocal s;
  const String db = Folder.Dir + u"shop";
  ASSERT_EQ(s.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db, TQvlManagementLevel::tmlUnmanaged,
                                      TQvlEncryptionMethod::temNone, String()),
            0);
  // An ordinary file inside the database folder, used below as a location that points into the
  // database.
  Folder.Write(u"shop/readme.txt", "x");

  // An extension is already present, so this name is not completed to ".qvld" as "sales" would be,
  // and the open fails.
  EXPECT_EQ(s.Open(Folder.Dir + u"sales.abc"), -37);
  // The call returns the negative code, -37, while the services keep the same number without its
  // sign, 37.
  EXPECT_EQ(s.Services().LastErrorCode(), 37);
  EXPECT_EQ(s.LastError(), "File not found or access denied: \"" + StringToUtf8(Folder.Dir) + "sales.abc\"");
  EXPECT_FALSE(s.Session->IsOpen());

  // A path to an existing file in a database folder opens the folder: the location is cut from
  // "shop/readme.txt" back to "shop", and the session is not a single-file one.
  ASSERT_EQ(s.Open(db + u"/readme.txt"), 0) << s.LastError();
  EXPECT_FALSE(s.Catalog().IsSingleFile());
  EXPECT_EQ(s.Catalog().Location(), db);
  s.Session->CloseDb();

  // The control file names the folder too.
  ASSERT_EQ(s.Open(db + u"/shop.qvld"), 0) << s.LastError();
  EXPECT_EQ(s.Catalog().Location(), db);
  s.Session->CloseDb();
}

TEST_F(LocalSessionTest, TheControlFileIsWrittenOnceWithItsExactText) {
  TLocal s;
  const String db = Folder.Dir + u"shop";
  ASSERT_EQ(s.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db, TQvlManagementLevel::tmlUnmanaged,
                                      TQvlEncryptionMethod::temNone, String()),
            0);
  ASSERT_EQ(s.Open(db), 0);
  s.Session->CloseDb();
  EXPECT_EQ(Folder.Read(u"shop/shop.qvld"), "Quorvel database control file for directory-based database");
  // The text is replaced by a marker, so that a rewrite on the next open would show. The open must
  // also succeed, which means that it does not insist on the original wording.
  Folder.Write(u"shop/shop.qvld", "kept");
  ASSERT_EQ(s.Open(db), 0);
  s.Session->CloseDb();
  EXPECT_EQ(Folder.Read(u"shop/shop.qvld"), "kept");
}

TEST_F(LocalSessionTest, ASecondExclusiveSessionOfTheProcessGets130) {
  const String db = Folder.Dir + u"sales.qvld";
  TLocal a;
  ASSERT_EQ(a.Session->CreateDatabase(TQvlDatabaseType::dbtSingleFile, db, TQvlManagementLevel::tmlUnmanaged,
                                      TQvlEncryptionMethod::temNone, String()),
            0);
  // This open leaves out the exclusive flag and has to be a shared one, since the second session
  // can join it further down.
  ASSERT_EQ(a.Open(db), 0);
  TLocal b;
  // Asking for exclusive use fails while the first session has the container open, even though
  // that session shares it.
  EXPECT_EQ(b.Open(db, true), -130);
  EXPECT_EQ(b.LastError(), "The file is in use by another user");
  EXPECT_FALSE(b.Session->IsOpen());

  // Shared: one container object for both, open until both have closed.
  ASSERT_EQ(b.Open(db, false), 0) << b.LastError();
  // Comparing the pointers shows that both sessions work on one file system object, not on two
  // objects over the same file.
  EXPECT_EQ(a.Services().DataFileSystem(), b.Services().DataFileSystem());
  a.Session->CloseDb();
  // This lookup takes a use of its own, paired with ReleaseFileSystem below. Without the release,
  // the closing of b would not be the last use, and the final check for null would fail.
  TmkFileSystem* shared = GetPageManager().GetFileSystem(db);
  ASSERT_NE(shared, nullptr) << "still registered for the second session";
  GetPageManager().ReleaseFileSystem(shared);
  b.Session->CloseDb();
  // The second close ends the last use, so the page manager no longer knows the file.
  EXPECT_EQ(GetPageManager().GetFileSystem(db), nullptr);
}

TEST_F(LocalSessionTest, AContainerOpenedExclusivelyIsNotSharedWithALaterSession) {
  const String db = Folder.Dir + u"sales.qvld";
  TLocal a;
  ASSERT_EQ(a.Session->CreateDatabase(TQvlDatabaseType::dbtSingleFile, db, TQvlManagementLevel::tmlUnmanaged,
                                      TQvlEncryptionMethod::temNone, String()),
            0);
  ASSERT_EQ(a.Open(db, true), 0);
  TLocal b;
  // The later session asks for shared use and is refused all the same, because the first holder's
  // exclusive mode decides.
  EXPECT_EQ(b.Open(db, false), -130);
  a.Session->CloseDb();
  // Once the holder has closed, the session that was refused opens the database without being
  // created anew.
  EXPECT_EQ(b.Open(db, false), 0) << b.LastError();
}

// The names of the files directly in Dir (folders end with "/").
std::set<std::string> FilesIn(const std::filesystem::path& Dir) {
  // A sorted set makes listings comparable with ==, as directory_iterator returns entries in no
  // specified order.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Dir))
    names.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
  return names;
}

TEST_F(LocalSessionTest, DeleteDatabaseRemovesOnlyTheEnginesFiles) {
  TLocal s;
  const String db = Folder.Dir + u"shop";
  ASSERT_EQ(s.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db, TQvlManagementLevel::tmlUnmanaged,
                                      TQvlEncryptionMethod::temNone, String()),
            0);
  ASSERT_EQ(s.Open(db), 0);
  ASSERT_EQ(CreateOrders(s.Catalog(), u"Orders"), 0) << s.LastError();
  // Kunden is encrypted and Orders is not, so a deletion that lacks the key can open one table but
  // not the other, which is the case that could leave a half-deleted database.
  ASSERT_EQ(CreateOrders(s.Catalog(), u"Kunden", 6, TQvlEncryptionMethod::temRijndael, u"Geheim-7x"), 0)
      << s.LastError();
  s.Session->CloseDb();
  Folder.Write(u"shop/notes.txt", "mine");
  // This file has the extension of an index but belongs to no table here. A deletion that went by
  // extension would take it.
  Folder.Write(u"shop/Stale.qvli", "");
  std::filesystem::create_directory(Folder.Path(u"shop/sub"));
  // A table extension one folder down checks that the deletion does not descend into subfolders.
  Folder.Write(u"shop/sub/inner.qvlt", "");

  // A table the key does not open belongs to the database all the same:
  // nothing is deleted rather than leave it behind.
  const std::set<std::string> before = FilesIn(Folder.Path(u"shop"));
  // The key is checked before the first file goes. The full listing is compared below, so that
  // even one deleted file would be noticed.
  EXPECT_EQ(s.Session->DeleteDatabase(db, String()), -kMsgInvalidCredentials);
  EXPECT_FALSE(s.Session->IsOpen());
  EXPECT_EQ(FilesIn(Folder.Path(u"shop")), before);

  // The key of Kunden is enough for the whole database; the unencrypted Orders is deleted in the
  // same call.
  ASSERT_EQ(s.Session->DeleteDatabase(db, u"Geheim-7x"), 0) << s.LastError();
  EXPECT_FALSE(s.Session->IsOpen());
  EXPECT_FALSE(Folder.Exists(u"shop/Orders.qvlt"));
  EXPECT_FALSE(Folder.Exists(u"shop/Kunden.qvlt"));
  EXPECT_FALSE(Folder.Exists(u"shop/shop.qvld"));
  EXPECT_TRUE(Folder.Exists(u"shop/Stale.qvli")) << "no table of the database has it";
  EXPECT_EQ(Folder.Read(u"shop/notes.txt"), "mine");
  EXPECT_TRUE(Folder.Exists(u"shop/sub/inner.qvlt"));
  EXPECT_TRUE(Folder.Exists(u"shop"));
}

// A new database of Type at Db with the table "Orders"; left closed.
void MakeOrdersDatabase(TLocal& S, TQvlDatabaseType Type, const String& Db) {
  // A failing ASSERT returns from this helper but not from the test that called it. Callers
  // therefore check HasFatalFailure() before they rely on the database.
  ASSERT_EQ(S.Session->CreateDatabase(Type, Db, TQvlManagementLevel::tmlUnmanaged, TQvlEncryptionMethod::temNone,
                                      String()),
            0);
  ASSERT_EQ(S.Open(Db), 0) << S.LastError();
  ASSERT_EQ(CreateOrders(S.Catalog(), u"Orders"), 0) << S.LastError();
  S.Session->CloseDb();
}

// A deletion takes a directory's control file alone, which every open
// holds shared: no session opens the database meanwhile. A table file that
// another holds open (one that holds no control file) refuses the deletion
// before anything is deleted.
TEST_F(LocalSessionTest, DeleteDatabaseDeletesNothingOfADatabaseItCannotTakeAlone) {
  namespace os = platform::os;
  TLocal s;
  const String db = Folder.Dir + u"shop";
  MakeOrdersDatabase(s, TQvlDatabaseType::dbtDbDirectory, db);
  if (HasFatalFailure()) return;
  // Opens a file of the database directly through the platform layer, past the engine. The handle
  // holds the file until it goes out of scope, so the blocks below decide how long each obstacle
  // lasts.
  const auto hold = [&](const char16_t* Name, os::TShareMode Share) {
    return os::TFileHandle::Open(db + u"/" + Name, os::TFileAccess::faRead, Share, os::TCreateDisposition::cdOpenExisting);
  };
  {
    // Stands in for a deletion in progress: with the control file held exclusively, an open cannot
    // get its shared hold and reports the file as in use.
    const os::TFileHandle deleting = hold(u"shop.qvld", os::TShareMode::smExclusive);
    ASSERT_TRUE(deleting.Valid());
    EXPECT_EQ(s.Open(db), -kMsgFileInUse);
    EXPECT_EQ(s.LastError(), "The file is in use by another user");
    EXPECT_FALSE(s.Session->IsOpen());
  }
  // Taken after the first handle is gone and before the first deletion is tried, so it is the
  // state that a refused deletion has to preserve.
  const std::set<std::string> before = FilesIn(Folder.Path(u"shop"));
  {
    // A shared read handle on one table file is enough to stop the deletion, although the control
    // file itself is free this time.
    const os::TFileHandle holder = hold(u"Orders.qvlt", os::TShareMode::smShared);
    ASSERT_TRUE(holder.Valid());
    EXPECT_EQ(s.Session->DeleteDatabase(db, String()), -kMsgFileInUse);
    EXPECT_EQ(s.LastError(), "The file is in use by another user");
    EXPECT_FALSE(s.Session->IsOpen());
    EXPECT_EQ(FilesIn(Folder.Path(u"shop")), before);
  }
  // With the handle closed, the same call on the same session goes through, so the refusal has
  // left no lock behind.
  EXPECT_EQ(s.Session->DeleteDatabase(db, String()), 0) << s.LastError();
  // The folder itself outlives the deletion, even when empty: FilesIn would throw from
  // directory_iterator if it were gone.
  EXPECT_TRUE(FilesIn(Folder.Path(u"shop")).empty());
}

// Tables of level 6 and 2 with memo and blob files, an index each, a
// full-text index with its dictionary and a relation column's link table,
// one record each; left closed.
void CreateTablesOfEveryKind(TLocal& S) {
  TQvlCatalog& cat = S.Catalog();
  TQvlColumnDefs words;
  AddWide(words, u"Word", 40);
  AddRecordId(words, u"Id");
  // Woerter comes first because the relation column Kw and the full-text index of Orders both
  // refer to it by name.
  ASSERT_EQ(cat.CreateTable(u"Woerter", String(), TQvlEncryptionMethod::temNone, String(), 6, 100, words, nullptr,
                            nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
            0)
      << S.LastError();
  // The two levels keep their data in different kinds of files. Level 6 gives names such as
  // "Orders!Text.qvlf", level 2 names such as "Alt.mmo" and "ByAlt.ind", so a deletion has to know
  // both schemes.
  for (const int16_t level : {int16_t{6}, int16_t{2}}) {
    TQvlColumnDefs columns;
    // Level 2 gets the narrow string type and level 6 the wide one; the rest of the column is the
    // same.
    columns.Add(TQvlColumnDef::CreateColumnDef(
        u"Name", TQvlDataType::GetStringType(level == 6 ? kQvlTypeWideString : kQvlTypeString, false, 20, String(), level),
        0));
    columns.Add(TQvlColumnDef::CreateColumnDef(u"Notiz", TQvlDataType::GetDataType(kQvlTypeMemo, false, level), 0));
    columns.Add(TQvlColumnDef::CreateColumnDef(u"Bild", TQvlDataType::GetDataType(kQvlTypeBlob, false, level), 0));
    // The record number and the relation go into the level 6 table alone. They are added last, so
    // that Name, Notiz and Bild keep the numbers 1 to 3 in both tables and one loop can fill them.
    if (level == 6) {
      AddRecordId(columns, u"Id");
      AddRelation(columns, u"Kw", u"Woerter");
    }
    const String name = level == 6 ? u"Orders" : u"Alt";
    ASSERT_EQ(cat.CreateTable(name, String(), TQvlEncryptionMethod::temNone, String(), level, 100, columns, nullptr,
                              nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr),
              0)
        << S.LastError();
  }
  const int16_t wordsIdx = cat.TryOpenTable(u"Woerter", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(wordsIdx, 0) << S.LastError();
  // CreateUserIndex succeeds with zero or more and fails below zero, hence GE here, while
  // CreateFullTextIndex below answers exactly 0.
  ASSERT_GE(dynamic_cast<TQvlBaseTable&>(*cat.GetRelation(wordsIdx)).CreateUserIndex(u"ByWord", u"Word", false, 0, {}),
            0)
      << S.LastError();
  for (const char16_t* name : {u"Orders", u"Alt"}) {
    const int16_t idx = cat.TryOpenTable(name, String(), kQvlRightsAccess, true, false);
    ASSERT_GT(idx, 0) << S.LastError();
    auto& table = dynamic_cast<TQvlBaseTable&>(*cat.GetRelation(idx));
    // The literal is wrapped in String to compare text; two char16_t pointers would be compared by
    // address. The index names differ because the level 2 index file, "ByAlt.ind", does not carry
    // the name of its table.
    ASSERT_GE(table.CreateUserIndex(name == String(u"Orders") ? u"ByName" : u"ByAlt", u"Name", false, 0, {}), 0)
        << S.LastError();
    if (name == String(u"Orders")) {
      ASSERT_EQ(table.CreateFullTextIndex(u"Text", u"Name,Notiz", u"Woerter", String(), TQvlProgressFunc2(), nullptr),
                0)
          << S.LastError();
    }
    TQvlAccessor& acc = *cat.GetAccessor(idx);
    // Column numbers start at 1. Filling the memo and the blob as well puts content of each kind
    // into the record before it is posted.
    ASSERT_EQ(acc.Append(), 0) << S.LastError();
    acc.SetAsStringW(1, u"Rosen", false);
    ASSERT_EQ(acc.SetMemo(2, "rote Rosen"), 0) << S.LastError();
    ASSERT_EQ(acc.SetBlob(3, "\x01\x02\x03"), 0) << S.LastError();
    ASSERT_EQ(acc.Post(), 0) << S.LastError();
  }
  S.Session->CloseDb();
}

// Files that share their extensions, or the names of their kinds, with the
// files of tables of every level, but belong to no table of the database:
// a user's documents, and what other tables or containers would have.
const char* const kForeignFiles[] = {
    "messwerte.dat", "urlaub.mov", "kapitel.ind", "netz.net", "notizen.rel", "brief.txt", "fremd.qvlt",
    "fremd.qvlm", "fremd.qvlb", "fremd!ByName.qvli", "fremd!Text.qvlf", "fremd.qvll", "fremd.qvlv", "fremd.qvlr",
    "fremd.qvlc", "fremd.qvlk", "fremd.mmo", "fremd.blb", "fremd!ByName.ind", "fremd.ift", "fremd.rnt",
    "fremd.rmv", "fremd.tra", "fremd.rtr", "fremd!rel_Kw.qvlt", "Orders.mmo", "Orders.net", "Orders!Alt.qvli",
    "Alt.qvlm", "Alt.qvll", "Alt!ByAlt.ind", "other!Orders.qvll", "other.bak.qvld", "Woerter.tra"};

// What sessions of the database's tables leave beside them after a crash.
const char* const kLeftSessionFiles[] = {"Orders.qvll", "Orders.qvlv", "Orders.qvlc", "Orders.qvlk", "Alt.net",
                                         "Alt.mov",     "Alt.qvlc",    "Alt.qvlk",    "Woerter.qvll",
                                         "Orders!rel_Kw.qvll"};

TEST_F(LocalSessionTest, DeleteDatabaseDeletesTheDatabasesFilesAndNoOtherFile) {
  for (const TQvlDatabaseType type : {TQvlDatabaseType::dbtDbDirectory, TQvlDatabaseType::dbtSingleFile}) {
    const bool single = type == TQvlDatabaseType::dbtSingleFile;
    SCOPED_TRACE(single ? "single file" : "directory");
    // The user's folder: beside a container, or the database folder itself.
    const String dir = Folder.Dir + (single ? u"files/" : u"docs/");
    std::filesystem::create_directories(StringToUtf8(dir));
    // A container is named by its file, a directory database by its folder, here with the slash at
    // the end.
    const String db = single ? dir + u"sales.qvld" : dir;
    TLocal s;
    ASSERT_EQ(s.Session->CreateDatabase(type, db, TQvlManagementLevel::tmlUnmanaged, TQvlEncryptionMethod::temNone,
                                        String()),
              0);
    ASSERT_EQ(s.Open(db), 0) << s.LastError();
    CreateTablesOfEveryKind(s);
    if (HasFatalFailure()) return;
    // These checks make sure that the deletion has something to prove. For a container they are
    // left out, as its tables lie inside the one file.
    if (!single) {
      EXPECT_TRUE(FilesIn(StringToUtf8(dir)).count("Orders!Text.qvlf")) << "a table of every kind of file";
      EXPECT_TRUE(FilesIn(StringToUtf8(dir)).count("ByAlt.ind"));
      EXPECT_TRUE(FilesIn(StringToUtf8(dir)).count("Alt.mmo"));
    }
    // The side files the engine made beside the database.
    for (const char* name : kLeftSessionFiles) {
      // Beside a container, side files carry its name in front: "Orders.qvll" becomes
      // "sales!Orders.qvll".
      const std::string side = single ? std::string("sales!") + name : name;
      // The .qvlc and .qvlk names are planted for the directory database only. The listing is
      // compared exactly at the end, so a planted file that the deletion does not count as its own
      // would fail the test.
      if (single && std::string(name).find(".qvlc") != std::string::npos) continue;
      if (single && std::string(name).find(".qvlk") != std::string::npos) continue;
      // The stream is a temporary and closes at the end of the statement, so no open handle can
      // stand in the way of the deletion.
      std::ofstream(StringToUtf8(dir) + side) << "";
    }
    if (single) {
      // These two go with sales.qvld and must disappear, while "other.bak.qvld" from the foreign
      // list has the same form but another base name and must stay.
      for (const char* name : {"sales.bak.qvld", "sales.tmp.qvld"}) std::ofstream(StringToUtf8(dir) + name) << "old";
    }
    std::set<std::string> foreign;
    // Several of these names are near misses: "Orders.mmo" joins a level 6 table with a level 2
    // extension, "Alt.qvlm" does the reverse, and "Alt!ByAlt.ind" puts a table name before an
    // index file that has none.
    for (const char* name : kForeignFiles) {
      // The content repeats the file's own name, so the check after the deletion notices a file
      // that was emptied, rewritten or swapped with another.
      std::ofstream(StringToUtf8(dir) + name) << "mine: " << name;
      foreign.insert(name);
    }
    std::filesystem::create_directory(StringToUtf8(dir) + "sub");
    std::ofstream(StringToUtf8(dir) + "sub/inner.qvlt") << "mine";
    // The slash matches the way FilesIn marks folders.
    foreign.insert("sub/");

    ASSERT_EQ(s.Session->DeleteDatabase(db, String()), 0) << s.LastError();
    // Equality works in both directions: an engine file left behind fails the test just as a
    // user's file that was deleted does.
    EXPECT_EQ(FilesIn(StringToUtf8(dir)), foreign);
    for (const char* name : kForeignFiles) {
      std::ifstream in(StringToUtf8(dir) + name, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), std::string("mine: ") + name);
    }
    EXPECT_TRUE(std::filesystem::exists(StringToUtf8(dir) + "sub/inner.qvlt"));
  }
}

// A single-file database whose container can no longer be written is closed
// all the same: the
// first close gives back what it holds and reports the damage, a second
// close and deleting the session do nothing more and raise nothing.
TEST_F(LocalSessionTest, ADamagedSingleFileDatabaseIsClosedAndReportsTheDamageOnce) {
  const String db = Folder.Dir + u"sales";
  // Held by pointer so that the session can be destroyed inside the test, under EXPECT_NO_THROW
  // and before another one opens the file.
  auto s = std::make_unique<TLocal>();
  MakeOrdersDatabase(*s, TQvlDatabaseType::dbtSingleFile, db);
  if (HasFatalFailure()) return;
  ASSERT_EQ(s->Open(db), 0) << s->LastError();
  // The table is opened and gets one good record first, so the damage hits a session that has work
  // in progress.
  const int16_t idx = s->Catalog().TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(idx, 0) << s->LastError();
  TQvlAccessor& acc = *s->Catalog().GetAccessor(idx);
  ASSERT_EQ(acc.Append(), 0);
  acc.WriteInt32(2, 7, false);
  ASSERT_EQ(acc.Post(), 0) << s->LastError();
  // From now on every write into the container fails, as on a damaged disk.
  auto* container = dynamic_cast<TmkCompoundFileIntf*>(s->Services().DataFileSystem());
  ASSERT_NE(container, nullptr);
  container->Impl()->SetWriteHook(
      [] { throw EmkCompoundFileError(u"Fatal compound file error: Cannot commit page 9 for file starting at page 3: I/O error"); });
  // A failed write may surface in Append, in Post or not before the close. The loop therefore
  // stops at the first error and asserts nothing about where it came.
  for (int32_t n = 0; n < 50; ++n) {
    if (acc.Append() != 0) break;
    acc.WriteInt32(2, n, false);
    if (acc.Post() != 0) break;
  }
  // The starting values are chosen to fail: 0 is not below zero, and the -1 given to the second
  // result is not 0. A CloseDb that threw before returning could not pass unnoticed.
  int16_t first = 0;
  EXPECT_NO_THROW(first = s->Session->CloseDb());
  EXPECT_LT(first, 0) << "the damage is reported";
  EXPECT_NE(s->LastError().find("Fatal compound file error"), std::string::npos) << s->LastError();
  EXPECT_FALSE(s->Session->IsOpen());
  int16_t second = -1;
  EXPECT_NO_THROW(second = s->Session->CloseDb());
  EXPECT_EQ(second, 0) << "and only once";
  EXPECT_NO_THROW(s.reset());
  // Nothing of the container stays held: it opens again.
  TLocal again;
  EXPECT_EQ(again.Open(db), 0) << again.LastError();
}

// Ending a lock writes the table out and may fail on a damaged disk; the
// end never throws (scope guards call it while unwinding): the table stays
// held until the close, which reports the damage.
TEST_F(LocalSessionTest, EndingAnExclusiveLockWhoseWritesFailThrowsNothing) {
  const String db = Folder.Dir + u"sales";
  TLocal s;
  MakeOrdersDatabase(s, TQvlDatabaseType::dbtSingleFile, db);
  if (HasFatalFailure()) return;
  ASSERT_EQ(s.Open(db), 0) << s.LastError();
  const int16_t idx = s.Catalog().TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false);
  ASSERT_GT(idx, 0) << s.LastError();
  auto* table = dynamic_cast<TQvlBaseTable*>(s.Catalog().GetRelation(idx));
  ASSERT_NE(table, nullptr);
  // The records are added under the lock and before the hook is set, so each Append and Post still
  // succeeds and the failing writes are left to the end of the lock.
  ASSERT_EQ(table->BeginExclusive(), 0) << s.LastError();
  TQvlAccessor& acc = *s.Catalog().GetAccessor(idx);
  for (int32_t n = 0; n < 20; ++n) {
    ASSERT_EQ(acc.Append(), 0) << s.LastError();
    acc.WriteInt32(2, n, false);
    ASSERT_EQ(acc.Post(), 0) << s.LastError();
  }
  auto* container = dynamic_cast<TmkCompoundFileIntf*>(s.Services().DataFileSystem());
  ASSERT_NE(container, nullptr);
  // From here on a write throws, so what EndExclusive has to write out cannot reach the container.
  container->Impl()->SetWriteHook([] { throw EmkCompoundFileError(u"Fatal compound file error: I/O error"); });
  EXPECT_NO_THROW(table->EndExclusive());
  // Starts at 0 so that the check below passes only if CloseDb really returned a negative code.
  int16_t closed = 0;
  EXPECT_NO_THROW(closed = s.Session->CloseDb());
  EXPECT_LT(closed, 0) << "the damage is reported";
}

TEST_F(LocalSessionTest, DeleteDatabaseOfASingleFileDatabaseRemovesTheContainer) {
  TLocal s;
  const String db = Folder.Dir + u"sales.qvld";
  MakeOrdersDatabase(s, TQvlDatabaseType::dbtSingleFile, db);
  if (HasFatalFailure()) return;
  Folder.Write(u"beside.txt", "mine");
  ASSERT_EQ(s.Session->DeleteDatabase(db, String()), 0) << s.LastError();
  EXPECT_FALSE(Folder.Exists(u"sales.qvld"));
  EXPECT_TRUE(Folder.Exists(u"beside.txt"));
}

TEST_F(LocalSessionTest, AManagedDatabaseOpensWithItsCatalogTablesFirst) {
  for (const TQvlDatabaseType type : {TQvlDatabaseType::dbtDbDirectory, TQvlDatabaseType::dbtSingleFile}) {
    SCOPED_TRACE(type == TQvlDatabaseType::dbtSingleFile ? "single file" : "directory");
    TLocal s;
    const String db = Folder.Dir + (type == TQvlDatabaseType::dbtSingleFile ? u"managed" : u"manageddir");
    ASSERT_EQ(s.Session->CreateDatabase(type, db, TQvlManagementLevel::tmlManaged, TQvlEncryptionMethod::temNone,
                                        String()),
              0)
        << s.LastError();
    // Creating a managed database also makes its catalog tables, yet it leaves the session closed
    // as for an unmanaged one.
    EXPECT_FALSE(s.Session->IsOpen());
    ASSERT_EQ(s.Open(db), 0) << s.LastError();
    EXPECT_EQ(s.Catalog().DbManagementLevel(), TQvlManagementLevel::tmlManaged);
    // No table has been opened by the test: Open itself puts the two catalog tables at indices 1
    // and 2. In an unmanaged database, index 1 goes to the first table that the caller opens.
    ASSERT_NE(s.Catalog().GetRelation(1), nullptr);
    ASSERT_NE(s.Catalog().GetRelation(2), nullptr);
    EXPECT_EQ(s.Catalog().GetRelation(1)->Name(), u"sys_UserTables");
    EXPECT_EQ(s.Catalog().GetRelation(2)->Name(), u"sys_UserColumns");
    EXPECT_EQ(s.Catalog().RelationCount(), 2);
    auto& tables = *s.Catalog().GetRelation(1);
    ASSERT_EQ(tables.ColumnCount(), 3);
    // Fields are numbered from 1, so 3 is the last of the three columns.
    EXPECT_EQ(tables.GetFieldName(1), u"Name");
    EXPECT_EQ(tables.GetFieldName(3), u"Key");
    EXPECT_EQ(tables.GetDataType(3), kQvlTypeWideString);
    EXPECT_EQ(s.Catalog().GetRelation(2)->ColumnCount(), 7);
    EXPECT_EQ(s.Catalog().GetRelation(2)->GetDataType(4), kQvlTypeLongInt);
    EXPECT_EQ(s.Catalog().OpenTable(u"sys_UserIndexes", String(), kQvlRightsAccess, true, false, false), -37)
        << "no generated system tables in a managed database";
    s.Session->CloseDb();
  }
}

TEST_F(LocalSessionTest, CreateDatabaseReportsAFailingStep) {
  TLocal s;
  const String db = Folder.Dir + u"broken";
  // A folder takes the path where the first catalog table would need its file. The table cannot be
  // created there, and this makes one step in the middle of CreateDatabase fail.
  std::filesystem::create_directories(Folder.Path(u"broken/sys_UserTables.qvlt"));
  const int16_t result = s.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db,
                                                   TQvlManagementLevel::tmlManaged, TQvlEncryptionMethod::temNone,
                                                   String());
  // Just the sign is checked. What counts is that the failure is passed on and the session does
  // not stay open halfway.
  EXPECT_LT(result, 0);
  EXPECT_FALSE(s.Session->IsOpen());
}

TEST_F(LocalSessionTest, CreateDatabaseOnAnOpenSessionRaises) {
  TLocal s;
  const String db = Folder.Dir + u"shop";
  ASSERT_EQ(s.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db, TQvlManagementLevel::tmlUnmanaged,
                                      TQvlEncryptionMethod::temNone, String()),
            0);
  ASSERT_EQ(s.Open(db), 0);
  // Calling this on an open session raises an exception, unlike the failures reported by code. The
  // try block is used instead of EXPECT_THROW because the message is compared too.
  try {
    s.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Folder.Dir + u"other",
                              TQvlManagementLevel::tmlUnmanaged, TQvlEncryptionMethod::temNone, String());
    FAIL() << "no exception";
  } catch (const platform::rtl::Exception& e) {
    EXPECT_EQ(e.Message(), u"Session must not be open to create a new database.");
  }
}

TEST_F(LocalSessionTest, StationNumbersAreNeverZeroAndDifferPerSession) {
  TLocal a;
  TLocal b;
  EXPECT_NE(a.Services().StationId(), 0);
  EXPECT_EQ(a.Session->ConnectionId(), a.Services().StationId());
  // The station name is the decimal text of the station number.
  EXPECT_EQ(a.Services().StationName(), platform::rtl::IntToStr(a.Services().StationId()));
  EXPECT_NE(a.Services().StationId(), b.Services().StationId());
  EXPECT_EQ(a.Services().LogLevel(), 0);
}

TEST_F(LocalSessionTest, WithoutALanguageLayerTheFactoriesAnswerNull) {
  TLocal s;
  EXPECT_EQ(s.Session->Compiler(), nullptr);
  EXPECT_EQ(s.Services().CreateCalculation(TQvlExpressionSyntax::tesQuorvelSQL, u"1"), nullptr);
  EXPECT_EQ(s.Services().CreateCondition(TQvlExpressionSyntax::tesQuorvelPL, u"True"), nullptr);
}

TEST_F(LocalSessionTest, UserBreakAnswersTheCancelFlag) {
  TLocal s;
  EXPECT_FALSE(s.Session->UserBreak());
  // MustBreak is true although UserBreak has just answered false, so it is not the flag that
  // UserBreak reports; setting CtrlU below is what changes the answer.
  EXPECT_TRUE(s.Session->MustBreak);
  s.Session->CtrlU = true;
  EXPECT_TRUE(s.Session->UserBreak());
}

// Another session class for the checked cast.
class TOtherSession : public TQvlSession {
 public:
  // These overrides do just enough for an object that can be registered; the test needs its class,
  // not its behaviour.
  bool GetIsOpen() override { return false; }
  int16_t Initialize(int16_t) override { return 0; }
  void Uninitialize() override {}
};

TEST_F(LocalSessionTest, GetLocalSessionByHdlChecksTheClass) {
  TLocal s;
  EXPECT_EQ(GetLocalSessionByHdl(s.Hdl), s.Session);
  // An unknown handle gives null, whereas a handle of a session of another class raises
  // EInvalidCast. Callers have to allow for both outcomes.
  EXPECT_EQ(GetLocalSessionByHdl(99), nullptr);
  const int16_t other = GlobalSessionList().AddSession(std::make_unique<TOtherSession>());
  EXPECT_THROW(GetLocalSessionByHdl(other), platform::rtl::EInvalidCast);
  // The session list belongs to the process, so the extra session is taken out again by the handle
  // it was given.
  GlobalSessionList().DeleteSession(other);
}

TEST(EngineUnitsTest, ShutDownClosesSessionsBeforeThePageManagerAndTheContainers) {
  TFolder folder;
  const String db = folder.Dir + u"sales.qvld";
  // This test uses no fixture and starts the engine itself. Two startups need two shutdowns, and
  // only the second of them really ends the engine.
  EngineStartup();
  EngineStartup();  // counted: the inner end changes nothing
  EXPECT_TRUE(EngineStarted());
  {
    // The creator gets a block of its own, so that it is gone before the session under test opens
    // the container exclusively.
    TLocal creator;
    ASSERT_EQ(creator.Session->CreateDatabase(TQvlDatabaseType::dbtSingleFile, db, TQvlManagementLevel::tmlUnmanaged,
                                              TQvlEncryptionMethod::temNone, String()),
              0);
  }
  auto session = std::make_unique<TQvlLocalSession>();
  // The list takes ownership in the next statement; this plain pointer is kept for access and is
  // valid only as long as the list keeps the session.
  TQvlLocalSession* local = session.get();
  const int16_t hdl = GlobalSessionList().AddSession(std::move(session));
  // Initialize needs the handle, so it can run only after AddSession has given one.
  local->Initialize(hdl);
  local->Catalog()->SetLocation(db);
  local->Catalog()->SetExclusive(true);
  ASSERT_EQ(local->OpenDb(), 0);
  ASSERT_EQ(CreateOrders(*local->Catalog(), u"Orders"), 0);
  // The table and the session are left open on purpose: shutting down has to close them without
  // help from the test.
  ASSERT_GT(local->Catalog()->TryOpenTable(u"Orders", String(), kQvlRightsAccess, true, false), 0);
  EngineShutdown();
  // The count went from 2 to 1, so the session is still registered.
  EXPECT_TRUE(IsValidSessionHdl(hdl));
  EngineShutdown();
  EXPECT_FALSE(EngineStarted());
  // The list no longer exists and asking for it throws. The pointer local is dangling from here on
  // and must not be used.
  EXPECT_THROW(GlobalSessionList(), std::logic_error);

  // The session's container was closed: it opens exclusively again.
  EngineStartup();
  {
    // Opens the container directly, without a session. Exclusive mode makes this a strict check,
    // as a handle left over from the session would get in the way.
    TmkCompoundFileIntf container;
    container.SetFileName(db);
    container.SetExclusive(true);
    EXPECT_NO_THROW(container.Open());
    container.Close();
  }
  EngineShutdown();
}

TEST(EngineUnitsTest, TheLanguageLayerIsInstalledForTheProcess) {
  EXPECT_EQ(LanguageServices(), nullptr);
}

// Children are forked before the parent starts any thread.
TEST(LocalSessionProcessTest, ForkedProcessesDrawDifferentStationNumbers) {
  TFolder folder;
  auto child = [&](const String& Name) {
    // Name is captured by value because the returned function runs after child() has ended; the
    // folder lives in the test and can be captured by reference.
    return [&folder, Name] {
      TQvlEngineScope engine;
      // Both children seed the generator with the same number. If station numbers came from this
      // sequence alone, the two would draw the same one.
      platform::rtl::RandSeed(7);
      TLocal s;
      // Parent and child do not share memory after the fork, so the number is handed back through
      // a file.
      folder.Write(Name, std::to_string(s.Services().StationId()));
      return s.Services().StationId() != 0 ? 0 : 1;
    };
  };
  TForkedChild first(child(u"a"));
  TForkedChild second(child(u"b"));
  ASSERT_EQ(first.Run(), 0);
  ASSERT_EQ(second.Run(), 0);
  EXPECT_NE(folder.Read(u"a"), folder.Read(u"b"));
}

TEST(LocalSessionProcessTest, AnExclusiveSingleFileDatabaseHoldsOffAnotherProcess) {
  TFolder folder;
  const String db = folder.Dir + u"sales.qvld";
  auto opener = [db](bool Exclusive, int16_t Expected) {
    return [db, Exclusive, Expected] {
      TQvlEngineScope engine;
      TLocal s;
      const int16_t result = s.Open(db, Exclusive);
      // Turns the result into an exit status: 0 as expected, otherwise 10 plus the last two digits
      // of the code. An unexpected -130 gives 10 + 30 = 40, and an unexpected success gives 10.
      // The sum stays below 110 and so fits an exit status.
      return result == Expected ? 0 : 10 + (-result % 100);
    };
  };
  // Another process is refused with -37, access denied, and not with the -130 that a second
  // session of the same process gets.
  TForkedChild refused(opener(false, -37));
  TForkedChild shared(opener(false, 0));
  // The parent's engine starts after both children have been set up, and each child starts its own
  // when it runs.
  TQvlEngineScope engine;
  {
    TLocal creator;
    ASSERT_EQ(creator.Session->CreateDatabase(TQvlDatabaseType::dbtSingleFile, db, TQvlManagementLevel::tmlUnmanaged,
                                              TQvlEncryptionMethod::temNone, String()),
              0);
  }
  TLocal s;
  ASSERT_EQ(s.Open(db, true), 0);
  // Runs while the parent holds the database exclusively; the second child has to wait until the
  // parent has reopened it shared.
  EXPECT_EQ(refused.Run(), 0);
  s.Session->CloseDb();
  ASSERT_EQ(s.Open(db, false), 0);
  EXPECT_EQ(shared.Run(), 0);
}

}  // namespace
}  // namespace engine::catalog_test

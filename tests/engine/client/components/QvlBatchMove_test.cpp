// The batch move on a real directory database: progress arithmetic, file
// moves in every format with their mapping rules and refusals, data-set
// moves in every mode, linked blobs, the filter of the source, the
// executing batch move of nested moves and of moves on two threads, and a
// data set's SaveToFile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/components/QuorvelError.h"
#include "engine/client/components/QvlBatchMove.h"
#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/components/QvlQuery.h"
#include "engine/client/handles/QvlEng.h"
#include "platform/rtl/Exception.h"
#include "tests/support/ExceptionMessage.h"
#include "tests/support/TempFolder.h"

namespace engine::components {
namespace {
namespace batchmove_test {

using platform::rtl::StringToUtf8;
using test_support::MessageOf;

// Exact halves go to the even neighbour: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38.
// Without a positive total the result depends on the achieved count: 0 of 0 gives 0, whereas 7 of
// 0 gives 100. ProgressPercent differs here and reports 100 for 0 of 0.
TEST(QvlBatchMovePercent, RoundsHalvesToEvenAndClamps) {
  struct TCase {
    int32_t Achieved;
    int32_t Total;
    int32_t Percent;
  };
  const std::vector<TCase> cases = {
      {50, 200, 25}, {0, 0, 0},      {7, 0, 100},   {1, 8, 12},  {3, 8, 38},  {3, 200, 2},
      {1, 200, 0},   {1, 3, 33},     {2, 3, 67},    {200, 200, 100}, {250, 200, 100}, {-5, 10, 0},
      {5, -10, 0},   {INT32_MAX, INT32_MAX, 100}, {INT32_MAX - 1, INT32_MAX, 100},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(BatchMovePercent(c.Achieved, c.Total), c.Percent) << c.Achieved << " of " << c.Total;
}

// Binary mode keeps the CRLF pairs that the tests compare. A file that cannot be opened reads as
// an empty string, so a missing export shows up as a failed comparison.
std::string ReadFile(const String& Path) {
  std::ifstream in(StringToUtf8(Path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces an existing file. The stream closes on return, so the text is written out before a move
// opens the file.
void WriteFile(const String& Path, const std::string& Text) {
  std::ofstream out(StringToUtf8(Path), std::ios::binary);
  out << Text;
}

// Every test starts with a new database directory and the table Kunden, whose rows have the Menge
// values 5, 12 and 20; the filters and expected counts below depend on them. Members are destroyed
// in reverse order: Database closes first, then the library scope ends, and the folder goes last.
class QvlBatchMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short-lived session creates the database on disk; it is deleted again before the component
    // opens the same directory.
    const int16_t session = QvlCreateSession(nullptr);
    ASSERT_EQ(QvlSessCreateDatabase(session, 0, Db.c_str(), 0, 1, nullptr), 0);
    QvlSessDelete(session);
    Database = std::make_unique<TQvlDatabase>();
    // Tables and queries find this database by the name MoveDb, not by a pointer, so the names
    // must agree.
    Database->SetDatabaseName(u"MoveDb");
    Database->SetLocation(Db);
    Database->Open();
    MakeTable(u"Kunden");
    Database->Execute(u"INSERT INTO Kunden (Name, Ort, Menge) VALUES ('Anna', 'Bonn', 5)");
    Database->Execute(u"INSERT INTO Kunden (Name, Ort, Menge) VALUES ('Bert', 'Celle', 12)");
    Database->Execute(u"INSERT INTO Kunden (Name, Ort, Menge) VALUES ('Carla', 'Dorsten', 20)");
  }

  // The name goes into the SQL unquoted and so must be a plain identifier. The column order
  // matters to the tests: Nr is $1, Name $2, Ort $3 and Menge $4.
  void MakeTable(StringView Name) {
    Database->Execute(String(u"CREATE TABLE ") + String(Name) +
                      u" (Nr AUTOINC, Name VARCHAR(20), Ort VARCHAR(20), Menge INTEGER)");
  }

  // Pass false when the table must stay closed, for example to set an index before opening or to
  // serve as the target of a copy.
  std::unique_ptr<TQvlTable> OpenTable(StringView Name, bool Open = true) {
    auto table = std::make_unique<TQvlTable>();
    table->SetDatabaseName(u"MoveDb");
    table->SetTableName(Name);
    if (Open) table->Open();
    return table;
  }

  // "Name:Menge" of every row in the table's order.
  static std::vector<String> Rows(TQvlDataSet& Table) {
    // Moves the cursor and leaves it behind the last row, so callers position the table again
    // before reading single fields.
    std::vector<String> rows;
    for (Table.First(); !Table.Eof(); Table.Next())
      rows.push_back(Table.FieldByName(u"Name").AsString() + u":" + Table.FieldByName(u"Menge").AsString());
    return rows;
  }

  // A text move of Table with ';' between unquoted fields.
  static void SetTextFile(TQvlBatchMove& Move, TQvlDataSet& Table, const String& File, TBatchMoveDirection Dir) {
    // The move refers to Table without owning it, so the caller keeps it alive through Execute.
    Move.SetQvlDataSet(&Table);
    Move.SetFileName(File);
    Move.SetFileType(TQvlTableFormat::tffSDF);
    Move.SetSeparator(';');
    Move.SetDirection(Dir);
  }

  // Must be declared before Db, whose initializer reads Folder.Dir.
  test_support::TTempFolder Folder{u"qvl-batchmove"};
  TQvlEngineLibraryScope Library;
  const String Db = Folder.Dir + u"/db";
  std::unique_ptr<TQvlDatabase> Database;
};

// ---- Checks ----

TEST_F(QvlBatchMoveTest, ExecuteChecksItsSettings) {
  // Each step repairs just the setting complained about before, so the messages also fix the order
  // of the checks: data set, its database, the other side of the move, and finally whether the
  // data set is open.
  TQvlBatchMove move;
  move.SetName(u"Mover");
  EXPECT_EQ(MessageOf([&] { move.Execute(); }), u"No Quorvel data set defined for batch move Mover.");
  TQvlTable unnamed;
  unnamed.SetName(u"Ohne");
  move.SetQvlDataSet(&unnamed);
  EXPECT_EQ(MessageOf([&] { move.Execute(); }), u"Quorvel data set Ohne must be open or have database set.");
  // Closed, but with a database name, which is enough to pass the second check and reach the
  // third.
  auto table = OpenTable(u"Kunden", false);
  move.SetQvlDataSet(table.get());
  EXPECT_EQ(MessageOf([&] { move.Execute(); }), u"Mover: Either FileName or DataSet must be set for batch move.");
  move.SetFileName(Folder.Dir + u"/x.txt");
  EXPECT_EQ(MessageOf([&] { move.Execute(); }), u"Quorvel data set for batch move is not open.");
  // A refused Execute must not leave the move registered as the executing one.
  EXPECT_EQ(TQvlBatchMove::Executing(), nullptr);
}

// ---- File moves ----

TEST_F(QvlBatchMoveTest, ExportWritesEveryFieldWhateverTheMappings) {
  auto table = OpenTable(u"Kunden");
  TQvlBatchMove move;
  SetTextFile(move, *table, Folder.Dir + u"/kunden.txt", TBatchMoveDirection::bmdExport);
  // This mapping would pick a single column in an import; the export ignores it and writes all
  // four fields.
  move.Mappings().Add(u"Name=$1");
  move.SetColumnNames(true);
  move.Execute();
  EXPECT_EQ(move.MovedCount(), 3);
  EXPECT_EQ(ReadFile(Folder.Dir + u"/kunden.txt"),
            "Nr;Name;Ort;Menge\r\n1;Anna;Bonn;5\r\n2;Bert;Celle;12\r\n3;Carla;Dorsten;20\r\n");
}

TEST_F(QvlBatchMoveTest, ExportsToEveryFormatAndImportsBack) {
  // Without an AutoInc column, which the engine-table export cannot create.
  Database->Execute(u"CREATE TABLE Schlicht (Name VARCHAR(20), Ort VARCHAR(20), Menge INTEGER)");
  Database->Execute(u"INSERT INTO Schlicht SELECT Name, Ort, Menge FROM Kunden");
  // Serves as the source of all four exports and stays open for the refused XML import at the end.
  auto table = OpenTable(u"Schlicht");
  struct TCase {
    TQvlTableFormat Format;
    String File;
  };
  // For the engine format the file name is a table name in the database, not a path, hence "Kopie"
  // without a folder.
  const std::vector<TCase> exports = {{TQvlTableFormat::tffDBase, Folder.Dir + u"/kunden.dbf"},
                                      {TQvlTableFormat::tffSDF, Folder.Dir + u"/k.txt"},
                                      {TQvlTableFormat::tffMyBase, Folder.Dir + u"/kunden.xml"},
                                      {TQvlTableFormat::tffQvl, u"Kopie"}};
  for (const TCase& c : exports) {
    TQvlBatchMove move;
    move.SetQvlDataSet(table.get());
    move.SetFileName(c.File);
    move.SetFileType(c.Format);
    move.SetSeparator(';');
    move.SetDirection(TBatchMoveDirection::bmdExport);
    move.Execute();
    EXPECT_EQ(move.MovedCount(), 3) << static_cast<int>(c.Format);
  }
  EXPECT_EQ(ReadFile(Folder.Dir + u"/kunden.xml").substr(0, 5), "<?xml");

  // Text, dBase and engine tables come back in; the XML packet does not.
  for (const TCase& c : {exports[0], exports[1], exports[3]}) {
    // The format's number makes each target table name distinct, so the imports cannot mix their
    // rows.
    const String name = u"Aus" + platform::rtl::IntToStr(static_cast<int>(c.Format));
    MakeTable(name);
    auto target = OpenTable(name);
    TQvlBatchMove move;
    move.SetQvlDataSet(target.get());
    move.SetFileName(c.File);
    move.SetFileType(c.Format);
    move.SetSeparator(';');
    // The exported files have three columns, so Name is $1 here although it is the second field of
    // the target. The target's Nr has no mapping and is left to the engine.
    for (const char16_t* line : {u"Name=$1", u"Ort=$2", u"Menge=$3"}) move.Mappings().Add(line);
    // No direction has been set: a new move imports by default.
    move.Execute();
    EXPECT_EQ(move.MovedCount(), 3) << static_cast<int>(c.Format);
    EXPECT_EQ(Rows(*target), (std::vector<String>{u"Anna:5", u"Bert:12", u"Carla:20"})) << static_cast<int>(c.Format);
  }
  TQvlBatchMove xml;
  xml.SetQvlDataSet(table.get());
  xml.SetFileName(Folder.Dir + u"/kunden.xml");
  xml.SetFileType(TQvlTableFormat::tffMyBase);
  EXPECT_EQ(MessageOf([&] { xml.Execute(); }), u"Cannot import from this table format.");
}

TEST_F(QvlBatchMoveTest, ImportMapsColumnsByDollarNumber) {
  MakeTable(u"Neu");
  auto table = OpenTable(u"Neu");
  WriteFile(Folder.Dir + u"/neu.txt", "7;Erwin\r\n8;Frida\r\n");
  TQvlBatchMove move;
  SetTextFile(move, *table, Folder.Dir + u"/neu.txt", TBatchMoveDirection::bmdImport);
  // The file holds the number first and the name second, so the mappings cross over. Blanks around
  // both sides of the equals sign are ignored when the names are looked up.
  move.Mappings().Add(u" Name = $2");
  move.Mappings().Add(u"Menge=$1");
  move.Execute();
  EXPECT_EQ(move.MovedCount(), 2);
  EXPECT_EQ(move.ProblemCount(), 0);
  EXPECT_EQ(Rows(*table), (std::vector<String>{u"Erwin:7", u"Frida:8"}));
  // The AutoInc column was numbered by the engine.
  table->First();
  EXPECT_EQ(table->FieldByName(u"Nr").AsInteger(), 1);
}

TEST_F(QvlBatchMoveTest, ImportWithoutMappingsLeavesAutoIncToTheEngine) {
  MakeTable(u"Neu");
  auto table = OpenTable(u"Neu");
  WriteFile(Folder.Dir + u"/neu.txt", "50;Erwin;Essen;3\r\n60;Frida;Fulda;4\r\n");
  TQvlBatchMove move;
  SetTextFile(move, *table, Folder.Dir + u"/neu.txt", TBatchMoveDirection::bmdImport);
  move.Execute();
  EXPECT_EQ(Rows(*table), (std::vector<String>{u"Erwin:3", u"Frida:4"}));
  // Without mappings the columns go to the fields by position, so 50 and 60 line up with Nr. They
  // are dropped, and the last row carries the engine's number 2 instead of 60.
  table->Last();
  EXPECT_EQ(table->FieldByName(u"Nr").AsInteger(), 2);
}

TEST_F(QvlBatchMoveTest, ImportRefusesBadMappings) {
  auto table = OpenTable(u"Kunden");
  WriteFile(Folder.Dir + u"/neu.txt", "7;Erwin\r\n");
  struct TCase {
    const char16_t* Line;
    const char16_t* Message;
  };
  // A source must be a dollar sign and a number, so "2" alone is refused. A line without an equals
  // sign yields an empty target name. The message quotes an unknown target with its blanks, and $9
  // fails because Kunden has four fields.
  const std::vector<TCase> cases = {
      {u"Name=2", u"Wrong source column name '2'"},
      {u"Name=", u"Wrong source column name ''"},
      {u" Gibt es nicht =$1", u"Wrong target column name ' Gibt es nicht '"},
      {u"$9=$1", u"Wrong target column name '$9'"},
      {u"Name", u"Wrong target column name ''"},
      {u"Nr=$1", u"Must not import into AutoInc field \"Nr\" if property RecalcAutoInc is set"},
  };
  for (const TCase& c : cases) {
    // A new move for each case keeps the bad line of the previous case out of the mappings.
    TQvlBatchMove move;
    SetTextFile(move, *table, Folder.Dir + u"/neu.txt", TBatchMoveDirection::bmdImport);
    move.Mappings().Add(c.Line);
    EXPECT_EQ(MessageOf([&] { move.Execute(); }), c.Message) << StringToUtf8(c.Line);
  }
  // "$2" as a target names the second field.
  TQvlBatchMove byNumber;
  SetTextFile(byNumber, *table, Folder.Dir + u"/neu.txt", TBatchMoveDirection::bmdImport);
  byNumber.Mappings().Add(u"$2=$2");
  byNumber.Execute();
  EXPECT_EQ(byNumber.MovedCount(), 1);
}

// "acht" is no integer, so the second row raises and ends the import; Gerd's row is not reached.
// The table then holds four rows, the three from SetUp and Erwin's.
TEST_F(QvlBatchMoveTest, ImportCountsAProblemRow) {
  auto table = OpenTable(u"Kunden");
  WriteFile(Folder.Dir + u"/neu.txt", "Erwin;7\r\nFrida;acht\r\nGerd;9\r\n");
  TQvlBatchMove move;
  SetTextFile(move, *table, Folder.Dir + u"/neu.txt", TBatchMoveDirection::bmdImport);
  move.Mappings().Add(u"Name=$1");
  move.Mappings().Add(u"Menge=$2");
  const String message = MessageOf([&] { move.Execute(); });
  // Finding the text at position 0 makes this a prefix check; the rest of the message is left
  // open.
  EXPECT_EQ(message.rfind(u"Importing from file " + Folder.Dir + u"/neu.txt into table : ", 0), 0u)
      << StringToUtf8(message);
  EXPECT_EQ(move.ProblemCount(), 1);
  // After a failed file import the count reads 0 although one row did arrive, so it says nothing
  // about the table's contents then.
  EXPECT_EQ(move.MovedCount(), 0);
  EXPECT_EQ(Rows(*table).size(), 4u);  // the row before the bad one stays
}

TEST_F(QvlBatchMoveTest, QueryResultExportsLikeATable) {
  TQvlQuery query;
  query.SetDatabaseName(u"MoveDb");
  // Only the two selected columns reach the file, and no heading line is written because column
  // names were not asked for.
  query.SetSQLW(u"SELECT Name, Menge FROM Kunden WHERE Menge > 10");
  query.Open();
  TQvlBatchMove move;
  SetTextFile(move, query, Folder.Dir + u"/q.txt", TBatchMoveDirection::bmdExport);
  move.Execute();
  EXPECT_EQ(move.MovedCount(), 2);
  EXPECT_EQ(ReadFile(Folder.Dir + u"/q.txt"), "Bert;12\r\nCarla;20\r\n");
}

TEST_F(QvlBatchMoveTest, ExportConditionSelectsRows) {
  auto table = OpenTable(u"Kunden");
  TQvlBatchMove move;
  SetTextFile(move, *table, Folder.Dir + u"/f.txt", TBatchMoveDirection::bmdExport);
  // Keeps Anna with 5 and Bert with 12; Carla's 20 fails the condition.
  move.SetFilter(u"Menge < 15");
  move.Execute();
  EXPECT_EQ(move.MovedCount(), 2);
}

TEST_F(QvlBatchMoveTest, ProgressReachesOnProgressAndCanStop) {
  auto table = OpenTable(u"Kunden");
  TQvlBatchMove move;
  SetTextFile(move, *table, Folder.Dir + u"/p.txt", TBatchMoveDirection::bmdExport);
  std::vector<int> seen;
  move.OnProgress = [&](TQvlProgressOwner& Sender, uint8_t Percent, bool& Stop) {
    EXPECT_EQ(&Sender, &move);
    seen.push_back(Percent);
    // The opening report of 0 lets the move go on. The next one, 1 of 3 rows or 33 percent, stops
    // it, and Execute returns normally with that one row counted.
    Stop = Percent > 0;
  };
  move.Execute();
  // 0 at the start, then 1 of 3 rows asks to stop.
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen[1], 33);
  EXPECT_EQ(move.MovedCount(), 1);
}

TEST_F(QvlBatchMoveTest, NestedExecuteGivesTheOuterMoveBack) {
  // Both moves read the same table object, so the outer one reaches its three rows only if the
  // inner one leaves the table as it found it.
  auto table = OpenTable(u"Kunden");
  TQvlBatchMove outer;
  TQvlBatchMove inner;
  SetTextFile(outer, *table, Folder.Dir + u"/o.txt", TBatchMoveDirection::bmdExport);
  SetTextFile(inner, *table, Folder.Dir + u"/i.txt", TBatchMoveDirection::bmdExport);
  std::vector<TQvlBatchMove*> executing;
  bool nested = false;
  outer.OnProgress = [&](TQvlProgressOwner&, uint8_t, bool&) {
    // The handler runs for every report of the outer move; the flag limits it to one inner move.
    if (nested) return;
    nested = true;
    inner.Execute();
    // Read after the inner move has ended but while the outer one still runs: the result must be
    // the outer move, not null.
    executing.push_back(TQvlBatchMove::Executing());
  };
  outer.Execute();
  ASSERT_EQ(executing.size(), 1u);
  EXPECT_EQ(executing[0], &outer);
  EXPECT_EQ(TQvlBatchMove::Executing(), nullptr);
  EXPECT_EQ(outer.MovedCount(), 3);
  EXPECT_EQ(inner.MovedCount(), 3);
}

// Two moves on two threads: each one's progress reaches its own OnProgress
// only, on its own thread, up to its end. The second move starts while the
// first waits in its handler, and the second waits until the first has
// reported again.
TEST_F(QvlBatchMoveTest, MovesOnTwoThreadsKeepTheirOwnProgress) {
  // The second thread works through its own database component, registered under another name but
  // on the same directory.
  TQvlDatabase second;
  second.SetDatabaseName(u"MoveDb2");
  second.SetLocation(Db);
  second.Open();
  std::mutex lock;
  struct TCall {
    int Move;
    std::thread::id Thread;
    int Percent;
  };
  std::vector<TCall> calls;
  std::atomic<bool> firstIn{false}, secondIn{false}, firstAgain{false};
  std::thread::id firstThread;
  // Gives up after 2000 waits of 5 ms, about ten seconds, so moves that block each other end in a
  // failed check and not in a hanging test.
  const auto waitFor = [](const std::atomic<bool>& Flag) {
    for (int i = 0; i < 2000 && !Flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  const auto handler = [&](int Move) {
    // Move is captured by value because the parameter is gone once the outer lambda returns; the
    // shared flags and the list outlive both threads and are captured by reference.
    return [&, Move](TQvlProgressOwner&, uint8_t Percent, bool&) {
      {
        // The lock covers the list only. Held during the waits below, it would block the other
        // thread's report, the very one being waited for.
        std::lock_guard guard(lock);
        calls.push_back({Move, std::this_thread::get_id(), Percent});
      }
      // True from the first thread's second report on: its first report waits below until secondIn
      // is set. Setting firstAgain releases the second move, which proves that both were under way
      // together.
      if (std::this_thread::get_id() == firstThread && secondIn) firstAgain = true;
      if (Move == 1 && !firstIn) {
        firstIn = true;
        waitFor(secondIn);
      } else if (Move == 2 && !secondIn) {
        secondIn = true;
        waitFor(firstAgain);
      }
    };
  };
  // The table and the move are created on the thread that uses them, and each move writes its own
  // file, t1.txt or t2.txt.
  const auto run = [&](int Move, StringView DatabaseName) {
    TQvlTable table;
    table.SetDatabaseName(DatabaseName);
    table.SetTableName(u"Kunden");
    table.Open();
    TQvlBatchMove move;
    SetTextFile(move, table, Folder.Dir + u"/t" + platform::rtl::IntToStr(Move) + u".txt",
                TBatchMoveDirection::bmdExport);
    move.OnProgress = handler(Move);
    move.Execute();
    EXPECT_EQ(move.MovedCount(), 3) << Move;
    EXPECT_EQ(TQvlBatchMove::Executing(), nullptr) << Move;
  };
  std::thread first([&] {
    // Set before the move starts, because the handler compares against it from the first report
    // on.
    firstThread = std::this_thread::get_id();
    run(1, u"MoveDb");
  });
  // The second thread starts once the first is inside its handler, which fixes the order of the
  // overlap.
  waitFor(firstIn);
  std::thread other([&] { run(2, u"MoveDb2"); });
  // Taken before join, since a joined thread object no longer reports the id.
  const std::thread::id otherThread = other.get_id();
  first.join();
  other.join();
  ASSERT_TRUE(firstAgain) << "the first move went on while the second ran";
  for (const int move : {1, 2}) {
    std::vector<int> percents;
    // Both threads have been joined, so the list can be read without the lock. Every report must
    // come from the move's own thread, beginning with 0 and ending with 100.
    for (const TCall& call : calls) {
      if (call.Move != move) continue;
      EXPECT_EQ(call.Thread, move == 1 ? firstThread : otherThread) << "move " << move << " at " << call.Percent;
      percents.push_back(call.Percent);
    }
    ASSERT_FALSE(percents.empty()) << move;
    EXPECT_EQ(percents.front(), 0) << move;
    EXPECT_EQ(percents.back(), 100) << move;
  }
}

TEST_F(QvlBatchMoveTest, SaveToFileWritesTheDataSet) {
  auto table = OpenTable(u"Kunden");
  // Returns the number of rows written.
  EXPECT_EQ(table->SaveToFile(Folder.Dir + u"/save.xml", TQvlTableFormat::tffMyBase), 3);
  EXPECT_EQ(ReadFile(Folder.Dir + u"/save.xml").substr(0, 5), "<?xml");
}

// ---- Data-set moves ----

TEST_F(QvlBatchMoveTest, CopyRebuildsTheTargetFromTheFilteredSource) {
  // The target has an unrelated structure, so the four fields found afterwards show that the copy
  // replaced the table and did not fill the old one.
  Database->Execute(u"CREATE TABLE Ziel (Anders INTEGER)");
  auto source = OpenTable(u"Kunden");
  // Text only, the filter is not switched on. The move's condition applies in its place: Bert and
  // Carla come across and Anna does not, and afterwards both the text and the switched-off state
  // must be back.
  source->SetFilterText(u"Name = 'Anna'");
  auto target = OpenTable(u"Ziel", false);
  TQvlBatchMove move;
  move.SetQvlDataSet(source.get());
  move.SetDataSet(target.get());
  // When exporting, QvlDataSet is the source and DataSet the target; when importing, the roles are
  // swapped.
  move.SetDirection(TBatchMoveDirection::bmdExport);
  move.SetMode(TQvlBatchMode::tbmCopy);
  move.SetFilter(u"Menge > 10");
  move.Execute();
  EXPECT_EQ(move.MovedCount(), 2);
  // The copy leaves the target open, although it was handed over closed.
  ASSERT_TRUE(target->Active());
  ASSERT_EQ(target->FieldCount(), 4);
  EXPECT_EQ(target->Fields()[1].FieldName(), u"Name");
  EXPECT_EQ(Rows(*target), (std::vector<String>{u"Bert:12", u"Carla:20"}));
  // The source's own filter is back.
  EXPECT_EQ(source->Filter(), u"Name = 'Anna'");
  EXPECT_FALSE(source->Filtered());
}

TEST_F(QvlBatchMoveTest, KeyModesUpdateAppendAndDelete) {
  MakeTable(u"Aenderung");
  Database->Execute(u"INSERT INTO Aenderung (Name, Ort, Menge) VALUES ('Bert', 'Celle', 99)");
  Database->Execute(u"INSERT INTO Aenderung (Name, Ort, Menge) VALUES ('Dora', 'Emden', 7)");
  auto source = OpenTable(u"Aenderung");
  // Rows are matched on Name, the column of the index the target is opened with. Nr is not mapped
  // and plays no part.
  Database->Execute(u"CREATE INDEX ByName ON Kunden (Name)");
  struct TCase {
    TQvlBatchMode Mode;
    int32_t Moved;
    std::vector<String> Rows;
  };
  // Bert exists on both sides, Dora in the source only. Update changes Bert and skips Dora,
  // append-update also adds her, and delete removes Bert. Deleted rows are not counted as moved,
  // hence 0.
  const std::vector<TCase> cases = {
      {TQvlBatchMode::tbmUpdate, 1, {u"Anna:5", u"Bert:99", u"Carla:20"}},
      {TQvlBatchMode::tbmAppendUpdate, 2, {u"Anna:5", u"Bert:99", u"Carla:20", u"Dora:7"}},
      {TQvlBatchMode::tbmDelete, 0, {u"Anna:5", u"Carla:20"}},
  };
  for (const TCase& c : cases) {
    // Each mode changes Kunden, so the starting rows are restored while no target from the
    // previous case is open.
    Database->Execute(u"DELETE FROM Kunden");
    Database->Execute(u"INSERT INTO Kunden (Name, Ort, Menge) VALUES ('Anna', 'Bonn', 5)");
    Database->Execute(u"INSERT INTO Kunden (Name, Ort, Menge) VALUES ('Bert', 'Celle', 12)");
    Database->Execute(u"INSERT INTO Kunden (Name, Ort, Menge) VALUES ('Carla', 'Dorsten', 20)");
    auto target = OpenTable(u"Kunden", false);
    target->SetIndexName(u"ByName");
    target->Open();
    TQvlBatchMove move;
    // No direction is set, so this is an import: the target goes in as QvlDataSet and the changes
    // come from DataSet.
    move.SetQvlDataSet(target.get());
    move.SetDataSet(source.get());
    move.SetMode(c.Mode);
    move.Mappings().Add(u"Name=Name");
    move.Mappings().Add(u"Menge=Menge");
    move.Execute();
    EXPECT_EQ(move.MovedCount(), c.Moved) << static_cast<int>(c.Mode);
    EXPECT_EQ(Rows(*target), c.Rows) << static_cast<int>(c.Mode);
  }
}

TEST_F(QvlBatchMoveTest, OtherTargetsTakeAppendOnly) {
  auto source = OpenTable(u"Kunden");
  // A query result takes the place of a target that is not a table; only appending is accepted
  // there.
  TQvlQuery target;
  target.SetDatabaseName(u"MoveDb");
  target.SetSQLW(u"SELECT * FROM Kunden");
  target.Open();
  TQvlBatchMove move;
  move.SetQvlDataSet(source.get());
  move.SetDataSet(&target);
  move.SetDirection(TBatchMoveDirection::bmdExport);
  move.SetMode(TQvlBatchMode::tbmUpdate);
  EXPECT_EQ(MessageOf([&] { move.Execute(); }), u"Export to non-Quorvel table only works in append mode");
  // With append mode the first check passes, and the closed source is what gets refused.
  source->Close();
  move.SetMode(TQvlBatchMode::tbmAppend);
  EXPECT_EQ(MessageOf([&] { move.Execute(); }), u"Source data set must be open for the batch move");
}

TEST_F(QvlBatchMoveTest, MappingErrorsOfDataSetMoves) {
  MakeTable(u"Ziel");
  auto source = OpenTable(u"Kunden");
  auto target = OpenTable(u"Ziel");
  struct TCase {
    const char16_t* Line;
    const char16_t* Message;
  };
  // The left side names the target and the right side the source, here by field name. File moves
  // take only numbers on the right and word their refusals differently.
  for (const TCase& c : {TCase{u"Gibtsnicht=Name", u"Unknown target column name \"Gibtsnicht\"."},
                         TCase{u"Name=Gibtsnicht", u"Unknown source column name \"Gibtsnicht\"."},
                         TCase{u"$9=Name", u"Unknown target column name \"$9\"."},
                         TCase{u"Nr=Nr",
                               u"QvlBatchMove cannot assign to AutoInc field \"Nr\", if property RecalcAutoInc is "
                               u"set"}}) {
    TQvlBatchMove move;
    move.SetQvlDataSet(source.get());
    move.SetDataSet(target.get());
    move.SetDirection(TBatchMoveDirection::bmdExport);
    move.Mappings().Add(c.Line);
    EXPECT_EQ(MessageOf([&] { move.Execute(); }), c.Message) << StringToUtf8(c.Line);
  }
  // "$2" names the second field on either side.
  TQvlBatchMove move;
  move.SetQvlDataSet(source.get());
  move.SetDataSet(target.get());
  move.SetDirection(TBatchMoveDirection::bmdExport);
  // Only Name is filled; the count still covers all three rows.
  move.Mappings().Add(u"$2=$2");
  move.Execute();
  EXPECT_EQ(move.MovedCount(), 3);
}

TEST_F(QvlBatchMoveTest, SourceFilterComesBackAfterAFailure) {
  MakeTable(u"Ziel");
  auto source = OpenTable(u"Kunden");
  source->SetFilterText(u"Menge > 0");
  // Unlike the copy test, the source's filter is switched on here, so both its text and its active
  // state have to survive the move.
  source->SetFiltered(true);
  auto target = OpenTable(u"Ziel");
  TQvlBatchMove move;
  move.SetQvlDataSet(source.get());
  move.SetDataSet(target.get());
  move.SetDirection(TBatchMoveDirection::bmdExport);
  move.SetFilter(u"Menge > 10");
  move.OnProgress = [](TQvlProgressOwner&, uint8_t Percent, bool&) {
    // Lets the opening report pass and throws after the first moved row, in the middle of the
    // move.
    if (Percent > 0) throw platform::rtl::EDatabaseError(u"abgebrochen");
  };
  // The handler's exception reaches the caller with its message unchanged.
  EXPECT_EQ(MessageOf([&] { move.Execute(); }), u"abgebrochen");
  // In contrast to a failed file import, the row already moved stays counted.
  EXPECT_EQ(move.MovedCount(), 1);
  EXPECT_EQ(source->Filter(), u"Menge > 0");
  EXPECT_TRUE(source->Filtered());
  // The target must not be left in an insert or edit state.
  EXPECT_EQ(target->State(), platform::data::TDataSetState::dsBrowse);
  EXPECT_EQ(TQvlBatchMove::Executing(), nullptr);
}

TEST_F(QvlBatchMoveTest, LinkedBlobsStayLinkedAndLookalikeContentIsCopied) {
  Database->Execute(u"CREATE TABLE Bilder (Name VARCHAR(20), Bild LONGVARBINARY)");
  Database->Execute(u"CREATE TABLE Kopien (Name VARCHAR(20), Bild LONGVARBINARY)");
  // The file lies in the database directory, and the link is later reported as the bare name
  // bild.bin.
  WriteFile(Db + u"/bild.bin", "PNG-Daten");
  auto source = OpenTable(u"Bilder");
  source->Append();
  source->FieldByName(u"Name").SetAsString(u"verknuepft");
  source->LinkBlob(source->FieldByName(u"Bild"), Db + u"/bild.bin");
  source->Post();
  source->Append();
  source->FieldByName(u"Name").SetAsString(u"inhalt");
  // Ordinary content that merely looks like a link to the same file. The move has to tell a real
  // link from such bytes, or the second row would turn into a link.
  source->FieldByName(u"Bild").SetAsString(u"@LINKEDBLOB@bild.bin");
  source->Post();
  auto target = OpenTable(u"Kopien");
  TQvlBatchMove move;
  move.SetQvlDataSet(source.get());
  move.SetDataSet(target.get());
  move.SetDirection(TBatchMoveDirection::bmdExport);
  move.Execute();
  ASSERT_EQ(move.MovedCount(), 2);
  target->First();
  // The copied row still points to the file, and reading the field delivers the file's contents.
  EXPECT_EQ(target->GetLinkedBlobFileName(target->FieldByName(u"Bild")), u"bild.bin");
  EXPECT_EQ(target->FieldByName(u"Bild").AsString(), u"PNG-Daten");
  target->Next();
  EXPECT_EQ(target->GetLinkedBlobFileName(target->FieldByName(u"Bild")), u"");
  EXPECT_EQ(target->FieldByName(u"Bild").AsString(), u"@LINKEDBLOB@bild.bin");
}

TEST_F(QvlBatchMoveTest, TableBatchMoveAppendsFromAnotherDataSet) {
  MakeTable(u"Ziel");
  TQvlQuery source;
  source.SetDatabaseName(u"MoveDb");
  source.SetSQLW(u"SELECT Nr, Name, Ort, Menge FROM Kunden WHERE Menge > 10");
  source.Open();
  auto target = OpenTable(u"Ziel");
  std::vector<int> seen;
  // The table is a progress owner itself, so its own handler hears the move: 0 at the start, then
  // 50 and 100 for the two rows.
  target->OnProgress = [&](TQvlProgressOwner&, uint8_t Percent, bool&) { seen.push_back(Percent); };
  // Here the table called is the target and the argument the source; the result is the number of
  // rows moved.
  EXPECT_EQ(target->BatchMove(source, TQvlBatchMode::tbmAppend), 2);
  EXPECT_EQ(Rows(*target), (std::vector<String>{u"Bert:12", u"Carla:20"}));
  EXPECT_EQ(seen, (std::vector<int>{0, 50, 100}));
}

// A move holds plain pointers to its data sets. When one is destroyed, the move must drop the
// pointer, on either side, so that it does not dangle.
TEST_F(QvlBatchMoveTest, RemovedDataSetsAreForgotten) {
  auto source = OpenTable(u"Kunden");
  TQvlBatchMove move;
  move.SetQvlDataSet(source.get());
  {
    auto other = OpenTable(u"Kunden", false);
    move.SetDataSet(other.get());
    EXPECT_EQ(move.DataSet(), other.get());
  }
  EXPECT_EQ(move.DataSet(), nullptr);
  source.reset();
  EXPECT_EQ(move.QvlDataSet(), nullptr);
}

}  // namespace batchmove_test
}  // namespace
}  // namespace engine::components

// Damaged undo logs of a writer killed inside a transaction whose pages
// reached the files, in a directory and in a single-file database: a log
// cut at any entry's end or inside an entry, an image with a changed byte,
// a page count, an old size or a file's name rewritten (by path in the
// form earlier versions wrote), the log put beside another table of the
// same columns, and a sweep that rewrites each field of each entry kind in
// turn (the table entry that ties the log to its table too). Every such
// log is refused before anything is
// written (the table is not opened, the error names the log and the table)
// or undone exactly (the table as before the transaction, a clean check);
// nothing outside the table's own files changes, no file grows past what
// the table had, and nothing crashes or hangs. The sweep runs a counted
// sample by default and every point with QVL_LONG_TESTS set. Each runs on
// plain tables and on tables stored encrypted, whose logs hold their
// records and contents enciphered.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <tuple>

#include "tests/engine/tables/table/DatabaseFiles.h"
#include "tests/engine/tables/table/KillTestSupport.h"
#include "tests/engine/tables/table/UndoLogImage.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DamageSweep.h"

namespace engine::table_test {
namespace {
namespace log_damage {

using qvl_test::TDamage;
using State = std::map<String, Bytes>;

constexpr int16_t kMenge = 2;
constexpr int16_t kNotiz = 3;
constexpr int16_t kBild = 4;
constexpr int32_t kRecords = 8;
constexpr size_t kVictimSize = 70000;
constexpr char16_t kKey[] = u"Geheim-7x";

// Where the database lies, and whether its tables are stored encrypted
// (with kKey).
struct TForm {
  bool SingleFile;
  bool Encrypted;
};
String KeyOf(bool Encrypted) { return Encrypted ? String(kKey) : String(); }

// A memo of a few blocks and a blob of two, both of the token.
TQvlBlobDataList Values(const std::string& Token) {
  std::string memo, blob;
  while (memo.size() < 600) memo += "memo " + Token + "; ";
  while (blob.size() < 5000) blob += "blob " + Token + "|";
  return {{kNotiz, memo, String()}, {kBild, blob, String()}};
}

std::vector<uint8_t> NewRecord(TQvlBaseTable& Table, const std::string& Name, int32_t Menge) {
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  Table.InitRecord(record.data(), false);
  Table.SetAnsiString(record.data(), 1, Name, false);
  Table.SetInt32(record.data(), kMenge, Menge, false);
  return record;
}

bool Replace(TQvlBaseTable& Table, int32_t RecNo, const std::string& Token) {
  std::vector<uint8_t> before(static_cast<size_t>(Table.RecordSize()));
  if (Table.ReadRecord(RecNo, before.data()) != 0) return false;
  std::vector<uint8_t> after = before;
  Table.SetInt32(after.data(), kMenge, 100 + RecNo, false);
  return Table.ReplaceRecord(after.data(), before.data(), Values(Token), RecNo) == 0;
}

// Menge of record r of Other.
int32_t OtherMenge(int32_t RecNo) { return 111 * RecNo; }

// Orders (Name, Menge, a memo, a blob; indexes ByName and ByMenge) with
// kRecords records, the report table of its check, and Other beside it:
// the same columns, the same names and contents, other Menge values.
void CreateTables(const String& Dir, bool SingleFile, bool Encrypted) {
  TKillSession session(Dir, SingleFile, 1, 101);
  ASSERT_NO_FATAL_FAILURE(CreateCheckReport(session.Services, u"Report.qvlt"));
  for (const char16_t* name : {u"Orders.qvlt", u"Other.qvlt"}) {
    auto table = std::make_unique<TQvlBaseTable>(session.Services);
    table->SetFileName(name);
    table->SetLevel(6);
    table->SetCapacity(100);
    if (Encrypted) {
      table->SetEncryptionMethod(TQvlEncryptionMethod::temRijndael);
      table->SetKey(kKey);
    }
    for (const auto& [column, type, size] : {std::tuple<String, int16_t, int32_t>{u"Name", kQvlTypeString, 20},
                                             {u"Menge", kQvlTypeLongInt, 0},
                                             {u"Notiz", kQvlTypeMemo, 0},
                                             {u"Bild", kQvlTypeBlob, 0}}) {
      ASSERT_EQ(table->AddColumn(column, type, size, 0, String(), String()), 0);
    }
    ASSERT_EQ(table->NewFile(session.Services.DataFileSystem(), nullptr, nullptr, nullptr), 0);
    ASSERT_GE(table->CreateUserIndex(u"ByName", u"Name", true, 0, TQvlProgressFunc()), 0);
    ASSERT_GE(table->CreateUserIndex(u"ByMenge", u"Menge", false, 0, TQvlProgressFunc()), 0);
    const bool other = String(name) == u"Other.qvlt";
    for (int32_t r = 1; r <= kRecords; ++r) {
      const std::string token = std::to_string(r);
      ASSERT_GT(table->AppendRecord(NewRecord(*table, "R" + token, other ? OtherMenge(r) : r).data(), Values(token)), 0);
    }
    ASSERT_EQ(table->Close(), 0);
  }
}

// The child: replaces, appends and deletes in a transaction, has the pages
// written and dies.
int DieInATransaction(const String& Dir, bool SingleFile, bool Encrypted) {
  TKillSession session(Dir, SingleFile, 2, 202);
  session.Key = KeyOf(Encrypted);
  auto table = session.Open();
  if (!table) return 10;
  session.Services.SetIsolationLevel(TQvlIsolationLevel::tilReadCommited);
  if (!Replace(*table, 1, "t1") || !Replace(*table, 2, "t2") || !Replace(*table, 5, "t5")) return 11;
  if (table->AppendRecord(NewRecord(*table, "N", 99).data(), Values("added")) <= 0) return 12;
  std::vector<uint8_t> record(static_cast<size_t>(table->RecordSize()));
  if (table->ReadRecord(3, record.data()) != 0 || table->DeleteRecord(record.data(), 3) != 0) return 13;
  if (table->Flush(false) != 0) return 14;
  raise(SIGKILL);
  return 15;
}

// Every record with its memo and blob, every index's order.
std::vector<std::string> ImageOf(TQvlBaseTable& Table) {
  std::vector<std::string> image;
  std::vector<uint8_t> record(static_cast<size_t>(Table.RecordSize()));
  for (int32_t r = 1; r <= Table.RecordCount(); ++r) {
    if (Table.ReadRecord(r, record.data()) != 0) return {"unreadable"};
    AnsiString memo, blob;
    int32_t block = 0;
    Table.GetBlockIdx(record.data(), kNotiz, block);
    if (Table.ReadMemoString(kNotiz, block, -1, false, memo) != 0) return {"memo unreadable"};
    Table.SetBlockIdx(record.data(), kNotiz, 0);
    Table.GetBlockIdx(record.data(), kBild, block);
    if (Table.ReadBlobData(kBild, block, blob) != 0) return {"blob unreadable"};
    Table.SetBlockIdx(record.data(), kBild, 0);
    image.push_back(std::string(record.begin(), record.end()) + "|" + memo + "|" + blob);
  }
  for (int32_t n = Table.FirstIndexNo(); n <= Table.LastIndexNo(); ++n) {
    const auto indexNo = static_cast<TQvlIndexNo>(n);
    if (Table.GetIndexFile(indexNo) == nullptr) continue;
    std::string order = "index:";
    auto entry = std::make_unique<TQvlLongIndexInfo>();
    for (int16_t rc = Table.FindFirstIndexInfo(indexNo, entry->Item.data()); rc == 0;
         rc = Table.FindNextIndexInfo(indexNo, entry->Item.data())) {
      order += " " + std::to_string(entry->DateiVerweis());
    }
    image.push_back(order);
  }
  return image;
}

// The findings of the table's check.
std::vector<std::string> CheckRows(TKillSession& Session, TQvlBaseTable& Table) {
  auto report = std::make_unique<TQvlBaseTable>(Session.Services);
  report->SetFileName(u"Report.qvlt");
  report->SetRights(kQvlRightsAccess);
  if (report->Open(false) != 0 || report->Setup(false) != 0) return {"no report"};
  std::vector<std::string> rows;
  if (Table.Check(report.get(), TQvlProgressFunc()) != 0) rows.push_back("the check fails");
  std::vector<uint8_t> row(static_cast<size_t>(report->RecordSize()));
  for (int32_t r = 1; r <= report->GetRecordCount(); ++r) {
    String object, text;
    report->ReadRecord(r, row.data());
    report->GetAsStringW(row.data(), 3, object);
    report->GetAsStringW(row.data(), 5, text);
    rows.push_back(StringToUtf8(object + u": " + text));
  }
  while (report->GetRecordCount() > 0) {
    report->ReadRecord(1, row.data());
    report->DeleteRecord(row.data(), 1);
  }
  report->Close();
  return rows;
}

// The files of the table: Orders.*, Orders!<index>.*.
bool IsOrdersFile(const String& Name) {
  return Name.size() > 7 && (Name.substr(0, 7) == u"Orders." || Name.substr(0, 7) == u"Orders!");
}

class LogDamageTest : public ::testing::TestWithParam<TForm> {
 protected:
  void SetUp() override {
    Dir = Folder.Dir + u"db/";
    std::filesystem::create_directory(StringToUtf8(Dir));
    const bool single = SingleFile();
    const bool encrypted = GetParam().Encrypted;
    TForkedChild dying([&] { return DieInATransaction(Dir, single, encrypted); });
    ASSERT_NO_FATAL_FAILURE(CreateTables(Dir, single, encrypted));
    {
      TKillSession session(Dir, single, 1, 101);
      session.Key = KeyOf(encrypted);
      auto table = session.Open();
      ASSERT_TRUE(table);
      Before = ImageOf(*table);
      ASSERT_EQ(table->Close(), 0);
    }
    ASSERT_EQ(dying.Run(), 92);
    std::ofstream(StringToUtf8(Folder.Dir + u"vic"), std::ios::binary) << std::string(kVictimSize, 'v');
    for (const auto& entry : std::filesystem::directory_iterator(StringToUtf8(Dir))) {
      std::ifstream in(entry.path(), std::ios::binary);
      Saved[platform::rtl::Utf8ToString(entry.path().filename().string())] =
          Bytes(std::istreambuf_iterator<char>(in), {});
    }
    const State crashed = ReadState();
    for (const auto& [name, bytes] : crashed) {
      if (name.size() >= 11 && name.substr(name.size() - 11) == u"Orders.qvlr") LogName = name;
      if (IsOrdersFile(name)) Crashed[name] = bytes.size();
    }
    ASSERT_FALSE(LogName.empty()) << "the dead transaction's log";
    Log = crashed.at(LogName);
    ASSERT_GT(TUndoLogImage(Log).Body().size(), 6u);
    // The old contents are in the log, enciphered for an encrypted table.
    const std::string memo = "memo 1; ";
    EXPECT_EQ(std::search(Log.begin(), Log.end(), memo.begin(), memo.end()) != Log.end(), !encrypted);
  }

  bool SingleFile() const { return GetParam().SingleFile; }
  String Key() const { return KeyOf(GetParam().Encrypted); }
  String Container() const { return SingleFile() ? String(u"Shop.qvldb") : String(); }
  // The files of the database (a folder's files, a container's).
  State ReadState() {
    TDatabaseFiles files(Dir, Container());
    State state;
    for (const String& name : files.Names())
      if (name.find(u".qvll") == String::npos && name.find(u".qvlv") == String::npos) state[name] = files.Read(name);
    return state;
  }
  // The crashed database with Log in place of its log.
  void Put(const Bytes& Damaged) {
    std::filesystem::remove_all(StringToUtf8(Dir));
    std::filesystem::create_directory(StringToUtf8(Dir));
    for (const auto& [name, bytes] : Saved) {
      std::ofstream(StringToUtf8(Dir + name), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    TDatabaseFiles files(Dir, Container());
    files.Write(LogName, Damaged);
  }
  // Opens the database with the log Damaged: refused with nothing written,
  // or the table as before with a clean check; nothing else changes and no
  // file of the table grows past what it had. A description of what was
  // wrong, empty when all is right; Refused tells which way it went.
  std::string Try(const Bytes& Damaged, bool* Refused = nullptr) {
    Put(Damaged);
    const State before = ReadState();
    std::string wrong;
    bool refused = false;
    {
      TKillSession session(Dir, SingleFile(), 1, 101);
      session.Key = Key();
      auto table = session.Open();
      if (!table) {
        refused = true;
        const std::string message = StringToUtf8(session.Services.LastErrorMsg());
        if (session.Services.LastErrorCode() != 52 || message.find(StringToUtf8(LogName)) == std::string::npos ||
            message.find("\"Orders\"") == std::string::npos) {
          wrong += "refused with \"" + message + "\"; ";
        }
      } else {
        if (ImageOf(*table) != Before) wrong += "the table is not as before; ";
        const std::vector<std::string> rows = CheckRows(session, *table);
        for (const std::string& row : rows) wrong += "check: " + row + "; ";
        if (session.LogExists()) wrong += "the log stays; ";
        table->Close();
      }
    }
    const State after = ReadState();
    for (const auto& [name, bytes] : after) {
      const auto was = before.find(name);
      if (refused && (was == before.end() || was->second != bytes)) wrong += StringToUtf8(name) + " changed; ";
      if (!refused && !IsOrdersFile(name) && name != u"Report.qvlt" && (was == before.end() || was->second != bytes))
        wrong += StringToUtf8(name) + " changed; ";
      const auto crashed = Crashed.find(name);
      if (name != LogName && crashed != Crashed.end() && bytes.size() > std::max<size_t>(crashed->second, 64 * 1024))
        wrong += StringToUtf8(name) + " grew to " + std::to_string(bytes.size()) + "; ";
    }
    for (const auto& [name, bytes] : before)
      if (!IsOrdersFile(name) && !after.contains(name)) wrong += StringToUtf8(name) + " is gone; ";
    if (std::filesystem::file_size(StringToUtf8(Folder.Dir + u"vic")) != kVictimSize) wrong += "vic changed; ";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(StringToUtf8(Folder.Dir), error)) {
      if (entry.is_regular_file() && entry.path().filename() != "vic") wrong += entry.path().string() + " made; ";
    }
    if (SingleFile()) {
      const auto size = std::filesystem::file_size(StringToUtf8(Dir + Container()));
      if (size > 2 * Saved.at(Container()).size() + (1 << 20)) wrong += "the container grew; ";
    }
    if (Refused) *Refused = refused;
    return wrong;
  }
  // The log turned into the form earlier versions wrote, each file named by
  // path; Change may rewrite an entry's payload first.
  Bytes Former(const std::function<void(TLogEntry&)>& Change = nullptr) const {
    const String dir = SingleFile() ? String() : Dir;
    return TUndoLogImage(Log).Former(
        [&](uint8_t Kind, const std::u16string& Index) -> std::u16string {
          switch (Kind) {
            case 1: return dir + u"Orders.qvlt";
            case 2: return dir + u"Orders.qvlm";
            case 3: return dir + u"Orders.qvlb";
            case 4: return dir + u"Orders!" + Index + u".qvli";
            default: return dir + u"Orders!" + Index + u".qvlf";
          }
        },
        Change);
  }

  TTableFolder Folder;
  String Dir;
  String LogName;
  Bytes Log;
  std::vector<std::string> Before;
  std::map<String, Bytes> Saved;
  std::map<String, size_t> Crashed;
};

TEST_P(LogDamageTest, TheWholeLogUndoesTheTransaction) {
  EXPECT_EQ(Try(Log), "");
  bool refused = true;
  EXPECT_EQ(Try(Former(), &refused), "") << "in the form earlier versions wrote";
  EXPECT_FALSE(refused);
  refused = true;
  EXPECT_EQ(Try(TUndoLogImage(Log).Sealed2(), &refused), "") << "as version 2 wrote it";
  EXPECT_FALSE(refused);
}

// Cut at the end of any entry (a log whose later runs are lost) or inside
// one: the pages those runs covered may be in the files.
TEST_P(LogDamageTest, ALogCutAtAnyEntryOrInsideOneIsRefused) {
  const TUndoLogImage image(Log);
  for (const TLogEntry& entry : image.Body()) {
    for (const int64_t cut : {entry.Start, (entry.Start + entry.End) / 2}) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(Log.size()));
      bool refused = false;
      EXPECT_EQ(Try(Bytes(Log.begin(), Log.begin() + cut), &refused), "");
      EXPECT_TRUE(refused);
    }
  }
}

// One byte changed in any image: its file would get wrong bytes.
TEST_P(LogDamageTest, AnImageWithAChangedByteIsRefused) {
  for (const TLogEntry& entry : TUndoLogImage(Log).Body()) {
    if (entry.Kind != TUndoLogImage::kPage) continue;
    SCOPED_TRACE("the image at " + std::to_string(entry.Start));
    Bytes damaged = Log;
    damaged[static_cast<size_t>(entry.PayloadPos() + 12 + (entry.End - entry.Start - 25) / 2)] ^= 0x04;
    bool refused = false;
    EXPECT_EQ(Try(damaged, &refused), "");
    EXPECT_TRUE(refused);
  }
}

// The rewrites an outside review made: a page count of 8193, an old size
// of 0 or of 2^31 for each file.
TEST_P(LogDamageTest, ARewrittenCountOrSizeIsRefused) {
  for (const TLogEntry& entry : TUndoLogImage(Log).Body()) {
    std::vector<std::pair<int64_t, Bytes>> pokes;
    if (entry.Kind == TUndoLogImage::kPage) pokes.push_back({entry.PayloadPos() + 8, qvl_test::LE(8193, 4)});
    if (entry.Kind == TUndoLogImage::kFile) {
      pokes.push_back({entry.PayloadPos(), qvl_test::LE(0, 8)});
      pokes.push_back({entry.PayloadPos(), qvl_test::LE(int64_t{1} << 31, 8)});
    }
    for (const auto& [at, bytes] : pokes) {
      SCOPED_TRACE(qvl_test::Describe({{at, bytes}}));
      bool refused = false;
      EXPECT_EQ(Try(qvl_test::ApplyDamage(Log, {{at, bytes}}), &refused), "");
      EXPECT_TRUE(refused);
    }
  }
}

// A log in the form earlier versions wrote names files by path: a path
// beside the database, an absolute one, or another file of the table for
// the blob file is refused before anything is written.
TEST_P(LogDamageTest, AFormerLogNamingAFileThatIsNotItsOwnIsRefused) {
  const String outside = Folder.Dir + u"vic";
  for (const std::u16string& path : {std::u16string(u"../vic"), outside, Dir + u"Orders.qvlt", std::u16string(u"Other.qvlb")}) {
    SCOPED_TRACE(StringToUtf8(path));
    const Bytes damaged = Former([&](TLogEntry& Entry) {
      if (Entry.Kind != TUndoLogImage::kFile) return;
      const auto units = static_cast<size_t>(TmkMemory::ReadInt32(Entry.Payload.data(), 8));
      std::u16string name(units, u'\0');
      for (size_t i = 0; i < units; ++i) name[i] = static_cast<char16_t>(TmkMemory::ReadInt16(Entry.Payload.data(), 12 + 2 * i));
      if (name.size() < 5 || name.substr(name.size() - 5) != u".qvlb") return;
      Entry.Payload.resize(8);
      for (int i = 0; i < 4; ++i) Entry.Payload.push_back(static_cast<uint8_t>(path.size() >> (8 * i)));
      for (const char16_t c : path) {
        Entry.Payload.push_back(static_cast<uint8_t>(c));
        Entry.Payload.push_back(static_cast<uint8_t>(c >> 8));
      }
    });
    bool refused = false;
    EXPECT_EQ(Try(damaged, &refused), "");
    EXPECT_TRUE(refused);
  }
}

// A log belongs to its table: the log of Orders put beside Other (the same
// columns, other values) is refused there as a damaged log is, with nothing
// written or deleted; carried with its table into another folder (a
// container under another name) it is undone.
TEST_P(LogDamageTest, ALogIsUndoneOnItsOwnTableAloneWhereverItIsCarried) {
  Put(Log);
  {
    TDatabaseFiles files(Dir, Container());
    files.Write(u"Other.qvlr", Log);
  }
  const State before = ReadState();
  {
    TKillSession session(Dir, SingleFile(), 1, 101);
    session.Key = Key();
    EXPECT_FALSE(session.Open(u"Other.qvlt")) << "Orders' log is applied to Other";
    const std::string message = StringToUtf8(session.Services.LastErrorMsg());
    EXPECT_EQ(session.Services.LastErrorCode(), 52) << message;
    EXPECT_NE(message.find("Other.qvlr"), std::string::npos) << message;
    EXPECT_NE(message.find("\"Other\""), std::string::npos) << message;
  }
  EXPECT_TRUE(ReadState() == before) << "nothing is written or deleted";
  {
    TDatabaseFiles files(Dir, Container());
    ASSERT_TRUE(files.Delete(u"Other.qvlr"));
  }
  {
    TKillSession session(Dir, SingleFile(), 1, 101);
    session.Key = Key();
    auto other = session.Open(u"Other.qvlt");
    ASSERT_TRUE(other) << StringToUtf8(session.Services.LastErrorMsg());
    ASSERT_EQ(other->RecordCount(), kRecords);
    std::vector<uint8_t> record(static_cast<size_t>(other->RecordSize()));
    for (int32_t r = 1; r <= kRecords; ++r) {
      int32_t menge = 0;
      ASSERT_EQ(other->ReadRecord(r, record.data()), 0);
      ASSERT_TRUE(other->GetInt32(record.data(), kMenge, menge));
      EXPECT_EQ(menge, OtherMenge(r)) << "record " << r;
    }
    ASSERT_EQ(other->Close(), 0);
  }
  const String moved = Folder.Dir + u"moved/";
  std::filesystem::rename(StringToUtf8(Dir), StringToUtf8(moved));
  const String container = SingleFile() ? String(u"Umgezogen.qvldb") : String();
  if (SingleFile()) std::filesystem::rename(StringToUtf8(moved + Container()), StringToUtf8(moved + container));
  TKillSession session(moved, SingleFile(), 1, 101, container);
  session.Key = Key();
  auto table = session.Open();
  ASSERT_TRUE(table) << StringToUtf8(session.Services.LastErrorMsg());
  EXPECT_EQ(ImageOf(*table), Before);
  EXPECT_FALSE(session.LogExists());
  ASSERT_EQ(table->Close(), 0);
}

// ---------------------------------------------------------------- the sweep

// Every field of every entry, rewritten with a few values in turn, and the
// log cut at every entry's start and inside it.
std::vector<std::pair<std::string, TDamage>> Points(const Bytes& Log) {
  std::vector<std::pair<std::string, TDamage>> points;
  const auto add = [&](const std::string& What, int64_t At, std::initializer_list<int64_t> Values, int Width) {
    for (const int64_t value : Values) points.push_back({What + " = " + std::to_string(value), {{At, qvl_test::LE(value, Width)}}});
  };
  const auto flip = [&](const std::string& What, int64_t At) {
    if (At >= 0 && At < static_cast<int64_t>(Log.size()))
      points.push_back({What + " flipped", {{At, {static_cast<uint8_t>(Log[static_cast<size_t>(At)] ^ 0x01)}}}});
  };
  add("magic", 0, {0, 0x0D0C0B0}, 4);
  add("header word", 4, {1, -1, -33}, 4);
  const TUndoLogImage image(Log);
  for (const TLogEntry& e : image.Entries) {
    const std::string at = "entry " + std::to_string(e.Kind) + " at " + std::to_string(e.Start) + ": ";
    const int64_t length = e.End - e.Start - 4;
    const int64_t p = e.PayloadPos();
    const int64_t payload = static_cast<int64_t>(e.Payload.size());
    add(at + "kind", e.Start, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF}, 1);
    add(at + "number", e.Start + 1, {0, -1, e.Number + 1, 0x7FFFFFFF}, 4);
    switch (e.Kind) {
      case TUndoLogImage::kJournal:
        flip(at + "salt", p);
        add(at + "end", p + 4, {0, image.End - 1, image.End + 1, int64_t{1} << 36}, 8);
        break;
      case TUndoLogImage::kTable: {
        const int64_t units = TmkMemory::ReadInt32(e.Payload.data(), 8);
        flip(at + "identity", p);
        flip(at + "identity's last byte", p + 7);
        add(at + "name length", p + 8, {-1, 0, units - 1, units + 1, 256}, 4);
        add(at + "name", p + 12, {'o', 'P', 0}, 2);
        break;
      }
      case TUndoLogImage::kFile: {
        const int64_t size = TmkMemory::ReadInt64(e.Payload.data(), 0);
        add(at + "old size", p, {0, -1, size + 1, size - 1, int64_t{1} << 36, int64_t{1} << 40}, 8);
        add(at + "name length", p + 8, {-1, 1, 8193}, 4);
        add(at + "file kind", p + 12, {0, 1, 2, 3, 4, 5, 6}, 1);
        if (payload > 13) add(at + "name", p + 13, {'.', '/', 0}, 2);
        break;
      }
      case TUndoLogImage::kPage: {
        const int64_t offset = TmkMemory::ReadInt64(e.Payload.data(), 0);
        const int64_t count = TmkMemory::ReadInt32(e.Payload.data(), 8);
        add(at + "offset", p, {-1, offset + 1, offset + 8192, int64_t{1} << 36}, 8);
        add(at + "count", p + 8, {0, -1, count - 1, count + 1, 8193}, 4);
        for (const int64_t byte : {int64_t{0}, count / 2, count - 1}) flip(at + "image byte " + std::to_string(byte), p + 12 + byte);
        break;
      }
      case TUndoLogImage::kRun: {
        const int64_t run = TmkMemory::ReadInt32(e.Payload.data(), 0);
        add(at + "run length", p, {0, -1, run - 1, run + 1, 0x7FFFFFFF}, 4);
        break;
      }
      default:
        if (payload > 0) {
          flip(at + "first byte", p);
          flip(at + "middle byte", p + payload / 2);
        }
        break;
    }
    flip(at + "check", e.End - 8);
    add(at + "back-length", e.End - 4, {0, -1, length - 1, length + 1}, 4);
    if (e.Kind != TUndoLogImage::kJournal) {
      points.push_back({at + "cut at its start", {{e.Start, {}}}});
      points.push_back({at + "cut inside", {{(e.Start + e.End) / 2, {}}}});
    }
  }
  points.push_back({"cut inside the start", {{20, {}}}});
  points.push_back({"the last byte cut", {{static_cast<int64_t>(Log.size()) - 1, {}}}});
  return points;
}

// Under the address sanitizer a counted sample takes longer: fewer points.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSample = 24;
#else
constexpr size_t kSample = 64;
#endif

TEST_P(LogDamageTest, EveryDamagedLogIsRefusedOrUndoneExactly) {
  std::vector<std::pair<std::string, TDamage>> points = Points(Log);
  const size_t all = points.size();
  if (std::getenv("QVL_LONG_TESTS") == nullptr && points.size() > kSample) {
    std::mt19937 rng(qvl_test::ReadDamageSweepSettings(20270114u, 1).Seed);
    std::shuffle(points.begin(), points.end(), rng);
    points.resize(kSample);
  }
  qvl_test::TWatchdog watchdog;
  int refusedCount = 0, undoneCount = 0;
  for (size_t n = 0; n < points.size(); ++n) {
    watchdog.Step(n);
    const auto& [what, damage] = points[n];
    SCOPED_TRACE(what + " " + qvl_test::Describe(damage));
    bool refused = false;
    EXPECT_EQ(Try(qvl_test::ApplyDamage(Log, damage), &refused), "");
    ++(refused ? refusedCount : undoneCount);
    if (HasFailure()) break;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss, 2L << 20) << "kilobytes at most";
  EXPECT_GT(refusedCount, 0);
  RecordProperty("points", static_cast<int>(all));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LogDamageTest,
                         ::testing::Values(TForm{false, false}, TForm{true, false}, TForm{false, true},
                                           TForm{true, true}),
                         [](const ::testing::TestParamInfo<TForm>& Info) {
                           return std::string(Info.param.SingleFile ? "SingleFile" : "Directory") +
                                  (Info.param.Encrypted ? "Encrypted" : "");
                         });

}  // namespace log_damage
}  // namespace
}  // namespace engine::table_test

// The lock file within one process: file names, the byte layout, log-in and
// log-out with slot reuse and deletion, refused and damaged files, the usage
// report, record locks and moves, and the bounds on waits and counts.
#include "engine/storage/files/QvlLocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "platform/os/TempDir.h"
#include "tests/engine/storage/files/QvlLocksPeer.h"

namespace engine {
namespace {

namespace os = platform::os;
using locktest::TCountingFileSystem;
using platform::rtl::StringToUtf8;
using Bytes = std::vector<uint8_t>;
using TLock = TQvlTableLockType;

Bytes ReadBytes(const String& path) {
  std::ifstream in(StringToUtf8(path), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const String& path, const Bytes& bytes) {
  std::ofstream out(StringToUtf8(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const String& path) { return std::filesystem::exists(StringToUtf8(path)); }

void Put16(Bytes& b, size_t at, int16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}

Bytes Header(int16_t version, int16_t itemCount) {
  Bytes b = {0x55, 0xCF, 0x4B, 0x83};
  b.resize(kQvlLockHeaderSize, 0);
  Put16(b, 4, version);
  Put16(b, 26, itemCount);
  return b;
}

// The code and text of the engine error that fn raises.
template <class F>
std::pair<int, String> EngineError(F&& fn) {
  try {
    fn();
  } catch (const EQvlEngine& e) {
    return {e.Code(), e.Message()};
  }
  return {0, u""};
}

class QvlLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = os::CreateUniqueTempDir(u"qvllocks-test");
    FBase = FDir + u"orders";
    FNet = FBase + u".qvll";
    FMov = FBase + u".qvlv";
  }
  void TearDown() override { os::DeleteTree(FDir); }

  std::unique_ptr<TQvlLockFile> Session(int64_t id, TQvlLockTuning tuning = {}) {
    auto session = std::make_unique<TQvlLockFile>(FFs, tuning);
    session->SetSessionId(id);
    session->SetSessionName(u"S" + platform::rtl::Utf8ToString(std::to_string(id)));
    return session;
  }
  std::unique_ptr<TQvlLockFile> LoggedIn(int64_t id, TQvlLockTuning tuning = {}) {
    auto session = Session(id, tuning);
    session->LogIn(FBase, 6, false);
    return session;
  }
  TQvlTableUsage Usage(TQvlLockFile& session) {
    auto usage = std::make_unique<TQvlTableUsage>();
    session.GetLockInfo(*usage);
    return *usage;
  }

  TmkOSFileSystem FFs;
  String FDir, FBase, FNet, FMov;
};

TEST_F(QvlLocksTest, FileNamesFollowLevelAndKind) {
  struct TCase {
    const char16_t* Base;
    int16_t Level;
    bool IsRel;
    const char16_t* Lock;
    const char16_t* Move;
  };
  const TCase cases[] = {
      {u"/db/orders", 6, false, u"/db/orders.qvll", u"/db/orders.qvlv"},
      {u"/db/orders", 7, true, u"/db/orders.qvll", u"/db/orders.qvlv"},
      {u"/db/orders", 5, true, u"/db/orders.rnt", u"/db/orders.rmv"},
      {u"/db/orders", 5, false, u"/db/orders.net", u"/db/orders.mov"},
      {u"/db/orders", 1, false, u"/db/orders.net", u"/db/orders.mov"},
      {u"/db.v2/shop!orders", 4, true, u"/db.v2/shop!orders.rnt", u"/db.v2/shop!orders.rmv"},
      // A base name keeps every dot, space and letter: each table of a
      // database "school.2026" has files of its own.
      {u"/db/school.2026!orders", 6, false, u"/db/school.2026!orders.qvll", u"/db/school.2026!orders.qvlv"},
      {u"/db/Schule 2026!Schüler.v2", 5, false, u"/db/Schule 2026!Schüler.v2.net",
       u"/db/Schule 2026!Schüler.v2.mov"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Base) + " level " + std::to_string(c.Level));
    EXPECT_EQ(TQvlLockFile::LockFileName(c.Base, c.Level, c.IsRel), c.Lock);
    EXPECT_EQ(TQvlLockFile::MoveFileName(c.Base, c.Level, c.IsRel), c.Move);
  }
}

// Header and first slot after a log-in, after locks and after a release.
TEST_F(QvlLocksTest, ByteLayoutOfHeaderAndSlot) {
  auto a = Session(0x1234);
  a->SetSessionName(u"Station \u00DF");
  a->LogIn(FBase, 6, false);
  const Bytes loggedIn = {
      0x55, 0xCF, 0x4B, 0x83, 0x07, 0x00,                          // tag, version
      0, 0, 0, 0, 0, 0, 0, 0,                                      // change count
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                          // indexes, locks, waiters
      0x01, 0x00, 0x01, 0x00,                                      // slots, sessions
      0x34, 0x12, 0, 0, 0, 0, 0, 0,                                // id
      9, 'S', 't', 'a', 't', 'i', 'o', 'n', ' ', 0xDF,             // name
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                             //
      0, 0,                                                        // table lock, desired lock
      0, 0, 0, 0,                                                  // edit record
      0xFF};                                                       // vital sign
  EXPECT_EQ(ReadBytes(FNet), loggedIn);
  EXPECT_EQ(ReadBytes(FMov), Bytes{});

  // The record is claimed before the write lock: a claim made under it
  // reaches the file only when the lock goes.
  ASSERT_TRUE(a->LockRecord(0x01020304));
  ASSERT_TRUE(a->LockTable(TLock::tltNone, TLock::tltWrite, true));
  a->WriteIndexCount(5);
  Bytes locked = loggedIn;
  locked[14] = 5;     // index count
  locked[20] = 1;     // write locks
  locked[30 + 49] = 3;  // table lock: write
  locked[30 + 51] = 0x04;
  locked[30 + 52] = 0x03;
  locked[30 + 53] = 0x02;
  locked[30 + 54] = 0x01;
  EXPECT_EQ(ReadBytes(FNet), locked);

  a->UnlockTable(TLock::tltWrite, TLock::tltNone);
  Bytes released = locked;
  released[6] = 1;  // change count
  released[20] = 0;
  released[30 + 49] = 0;
  EXPECT_EQ(ReadBytes(FNet), released);
  EXPECT_EQ(a->TableChangeCount(), 1);
  EXPECT_EQ(a->SessionChangeCount(), 1);
}

TEST_F(QvlLocksTest, NameIsCutToFortyCharacters) {
  auto a = Session(7);
  a->SetSessionName(String(50, u'x'));
  a->LogIn(FBase, 6, false);
  const Bytes file = ReadBytes(FNet);
  EXPECT_EQ(file[30 + 8], 40);
  EXPECT_EQ(file[30 + 48], 'x');
  EXPECT_EQ(file[30 + 49], 0);
  const TQvlTableUsage usage = Usage(*a);
  EXPECT_EQ(usage.UserInfo[0].Name[0], 40);
}

TEST_F(QvlLocksTest, SlotsAreReusedAndTheLastSessionOutDeletesBothFiles) {
  auto a = LoggedIn(1);
  auto b = LoggedIn(2);
  EXPECT_EQ(a->SessionDataPos(), 0);
  EXPECT_EQ(b->SessionDataPos(), 1);
  EXPECT_EQ(b->SessionCount(), 2);
  EXPECT_EQ(Usage(*b).ItemCount, 2);

  a->LogOut();
  EXPECT_EQ(a->SessionDataPos(), -1);
  const Bytes file = ReadBytes(FNet);
  ASSERT_EQ(file.size(), 30u + 2 * 56);
  // 55 bytes zeroed; the vital-sign byte is never written after log-in.
  EXPECT_EQ(Bytes(file.begin() + 30, file.begin() + 30 + 55), Bytes(55, 0));
  EXPECT_EQ(file[30 + 55], 0xFF);
  EXPECT_EQ(Usage(*b).UserCount, 1);

  auto c = LoggedIn(3);
  EXPECT_EQ(c->SessionDataPos(), 0);
  EXPECT_EQ(Usage(*c).ItemCount, 2);
  EXPECT_EQ(c->SessionCount(), 2);

  b->LogOut();
  EXPECT_TRUE(Exists(FNet));
  c.reset();  // destroying logs out
  EXPECT_FALSE(Exists(FNet));
  EXPECT_FALSE(Exists(FMov));
  a.reset();  // never logged in again: nothing happens
}

// The last session out deletes the lock file only while no other handle has
// it open: a session that has just opened it (and not yet entered) keeps it,
// and finds a good file. The journal goes at once, under the mutex.
TEST_F(QvlLocksTest, ASessionThatJustOpenedTheFileKeepsIt) {
  auto a = LoggedIn(1);
  EXPECT_FALSE(FFs.DeleteFile(FNet));
  EXPECT_EQ(FFs.GetLastError(), 32);
  const int32_t opener = FFs.OpenFile(FNet, fmOpenReadWrite | fmShareDenyNone);
  ASSERT_GE(opener, 0);
  a->LogOut();
  EXPECT_TRUE(Exists(FNet));
  EXPECT_FALSE(Exists(FMov));
  FFs.CloseFile(opener);
  auto b = LoggedIn(2);
  EXPECT_EQ(b->SessionCount(), 1);
  EXPECT_EQ(b->SessionDataPos(), 0);
  b.reset();
  EXPECT_FALSE(Exists(FNet));
}

TEST_F(QvlLocksTest, OperationsBeforeLogInAreRefused) {
  auto a = Session(1);
  const std::pair<int, String> notLoggedIn{106, u"Error in login"};
  EXPECT_EQ(EngineError([&] { a->LockTable(TLock::tltNone, TLock::tltRead, true); }), notLoggedIn);
  EXPECT_EQ(EngineError([&] { a->LockRecord(1); }), notLoggedIn);
  EXPECT_EQ(EngineError([&] { a->CheckUpdate(); }), notLoggedIn);
  EXPECT_EQ(EngineError([&] { a->LockExclusive(); }), notLoggedIn);
  EXPECT_EQ(EngineError([&] { a->AddRecordMove(1, 2); }).first, 3);
  int32_t from = 0, to = 0;
  EXPECT_FALSE(a->ReadRecordMove(from, to));
  a->UnlockExclusive();  // nothing to give back
  a->LogOut();
}

TEST_F(QvlLocksTest, ForeignOrOutdatedFilesAreRefusedAndKept) {
  struct TCase {
    const char* Name;
    Bytes Image;
  };
  Bytes foreignTag = Header(7, 0);
  foreignTag[0] = 0x56;
  const TCase cases[] = {{"version 6", Header(6, 0)},
                         {"version 8", Header(8, 0)},
                         {"foreign tag", foreignTag},
                         {"negative slot count", Header(7, -1)}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteBytes(FNet, c.Image);
    auto a = Session(1);
    const auto [code, text] = EngineError([&] { a->LogIn(FBase, 6, false); });
    EXPECT_EQ(code, 185);
    EXPECT_EQ(text, u"The locking file \"" + FNet +
                        u"\" is either invalid or is not compatible with this application. Delete it and try again");
    EXPECT_EQ(ReadBytes(FNet), c.Image);
    EXPECT_FALSE(Exists(FMov));
    a.reset();
    EXPECT_EQ(ReadBytes(FNet), c.Image);
  }
}

TEST_F(QvlLocksTest, LogInErrors) {
  auto zero = Session(0);
  EXPECT_EQ(EngineError([&] { zero->LogIn(FBase, 6, false); }),
            std::make_pair(107, String(u"Invalid connection id")));
  EXPECT_FALSE(Exists(FNet));

  auto a = Session(1);
  const String missing = FDir + u"nodir/orders";
  EXPECT_EQ(EngineError([&] { a->LogIn(missing, 6, false); }),
            std::make_pair(115, u"No write access to file \"" + missing + u".qvll\""));
}

// A creator that died before writing the header leaves a short file; the
// next session completes it instead of failing.
TEST_F(QvlLocksTest, AShortFileGetsItsHeader) {
  for (size_t size : {size_t{0}, size_t{10}, size_t{29}}) {
    SCOPED_TRACE(size);
    WriteBytes(FNet, Bytes(size, 0x55));
    auto a = LoggedIn(1);
    const Bytes file = ReadBytes(FNet);
    ASSERT_EQ(file.size(), 30u + 56);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{0x55, 0xCF, 0x4B, 0x83, 7, 0}));
    EXPECT_EQ(a->SessionCount(), 1);
    a.reset();
    EXPECT_FALSE(Exists(FNet));
  }
}

TEST_F(QvlLocksTest, CreateNewFileNeverEmptiesAFile) {
  WriteBytes(FNet, Bytes{1, 2, 3});
  EXPECT_EQ(FFs.CreateNewFile(FNet), -1);
  EXPECT_EQ(FFs.GetLastError(), 80);
  EXPECT_EQ(ReadBytes(FNet), (Bytes{1, 2, 3}));
  const int32_t handle = FFs.CreateNewFile(FMov);
  ASSERT_GE(handle, 0);
  FFs.CloseFile(handle);
  EXPECT_TRUE(Exists(FMov));
}

// A file cut inside slot 3 keeps its three whole slots; the sessions whose
// slots were cut away learn it at their next operation.
TEST_F(QvlLocksTest, FileCutInsideSlotThree) {
  auto a = LoggedIn(1);
  auto b = LoggedIn(2);
  auto c = LoggedIn(3);
  auto d = LoggedIn(4);
  auto e = LoggedIn(5);
  std::filesystem::resize_file(StringToUtf8(FNet), 30 + 3 * 56 + 20);
  EXPECT_FALSE(a->LockExclusive());  // its recount cuts the file
  EXPECT_EQ(ReadBytes(FNet).size(), 30u + 3 * 56);
  const TQvlTableUsage usage = Usage(*a);
  EXPECT_EQ(usage.ItemCount, 3);
  EXPECT_EQ(usage.UserCount, 3);
  EXPECT_EQ(EngineError([&] { d->CheckUpdate(); }).first, 185);
}

TEST_F(QvlLocksTest, UsageReport) {
  auto a = LoggedIn(0x100000007LL);
  auto b = LoggedIn(2);
  auto c = LoggedIn(3);
  c->LogOut();
  ASSERT_TRUE(a->LockTable(TLock::tltNone, TLock::tltRead, true));
  ASSERT_TRUE(b->LockTable(TLock::tltNone, TLock::tltUpgrade, true));
  ASSERT_TRUE(b->LockRecord(9));
  // Only the low 32 bits of the change count are reported.
  Bytes file = ReadBytes(FNet);
  const Bytes changeCount = {5, 0, 0, 0, 1, 0, 0, 0};
  std::copy(changeCount.begin(), changeCount.end(), file.begin() + 6);
  WriteBytes(FNet, file);

  const TQvlTableUsage usage = Usage(*a);
  EXPECT_EQ(usage.ItemCount, 3);
  EXPECT_EQ(usage.UserCount, 2);
  EXPECT_EQ(usage.ReadCount, 1);
  EXPECT_EQ(usage.UpgradeCount, 1);
  EXPECT_EQ(usage.WriteCount, 0);
  EXPECT_EQ(usage.WaitCount, 0);
  EXPECT_EQ(usage.WaitWriteCount, 0);
  EXPECT_EQ(usage.UpdateCount, 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(usage.UserInfo[0].Name + 1), usage.UserInfo[0].Name[0]),
            "S4294967303");
  EXPECT_EQ(usage.UserInfo[0].Id, 7);
  EXPECT_TRUE(usage.UserInfo[0].Used);
  EXPECT_EQ(usage.UserInfo[0].LockType, 1);
  EXPECT_EQ(usage.UserInfo[1].LockType, 2);
  EXPECT_EQ(usage.UserInfo[1].EditRecNo, 9);
  EXPECT_FALSE(usage.UserInfo[2].Used);
  EXPECT_EQ(usage.UserInfo[2].Name[0], 0);

  b->UnlockTable(TLock::tltUpgrade, TLock::tltNone);
  a->UnlockTable(TLock::tltRead, TLock::tltNone);
  ASSERT_TRUE(a->LockTable(TLock::tltNone, TLock::tltWrite, true));
  EXPECT_EQ(Usage(*b).UserInfo[0].LockType, -1);
}

// The report has 1000 entries: a file with more slots is an error, not an overrun.
TEST_F(QvlLocksTest, UsageReportOfMoreThanAThousandSlots) {
  for (int16_t slots : {int16_t{1000}, int16_t{1001}}) {
    SCOPED_TRACE(slots);
    Bytes image = Header(7, slots);
    image.resize(30 + size_t(slots) * 56, 0);
    WriteBytes(FNet, image);
    auto a = LoggedIn(1);
    EXPECT_EQ(a->SessionDataPos(), 0);
    const auto [code, text] = EngineError([&] { Usage(*a); });
    if (slots == 1000) {
      EXPECT_EQ(code, 0);
    } else {
      EXPECT_EQ(code, 171);
      EXPECT_EQ(text, u"The maximimum capacity for \"" + FNet + u"\" is reached");
    }
    a.reset();
    EXPECT_FALSE(Exists(FNet));
  }
}

// Counts that no set of slots gives are recounted before they are used: a
// read count of -1 would let a reader upgrade to write beside another reader.
TEST_F(QvlLocksTest, CountsOutOfRangeAreRecounted) {
  struct TCase {
    const char* Name;
    size_t Offset;
    int16_t Value;
  };
  const TCase cases[] = {{"read locks -1", 16, -1},      {"read locks above slots", 16, 300},
                         {"upgrade locks 2", 18, 2},     {"write locks -5", 20, -5},
                         {"waiters -1", 22, -1},         {"write waiters above waiters", 24, 1},
                         {"sessions -32768", 28, -32768}, {"sessions above slots", 28, 3}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto a = LoggedIn(1);
    auto b = LoggedIn(2);
    ASSERT_TRUE(a->LockTable(TLock::tltNone, TLock::tltRead, true));
    ASSERT_TRUE(b->LockTable(TLock::tltNone, TLock::tltRead, true));
    Bytes file = ReadBytes(FNet);
    Put16(file, c.Offset, c.Value);
    WriteBytes(FNet, file);
    EXPECT_FALSE(b->LockTable(TLock::tltRead, TLock::tltWrite, true));
    const TQvlTableUsage usage = Usage(*b);
    EXPECT_EQ(usage.ReadCount, 2);
    EXPECT_EQ(usage.UpgradeCount, 0);
    EXPECT_EQ(usage.WriteCount, 0);
    EXPECT_EQ(usage.WaitCount, 0);
    EXPECT_EQ(usage.WaitWriteCount, 0);
    EXPECT_EQ(usage.UserCount, 2);
  }
}

// Damage that hides a live session: its slot is not taken by the next
// session (the vital sign is locked first), the session itself notices when
// its slot is gone, and it puts back the table lock it holds.
TEST_F(QvlLocksTest, ALiveSessionIsNotLostToDamage) {
  auto a = LoggedIn(1);
  Bytes file = ReadBytes(FNet);
  Put16(file, 26, 0);  // no slots
  Put16(file, 28, 0);  // no sessions
  WriteBytes(FNet, file);
  auto b = LoggedIn(2);
  EXPECT_EQ(b->SessionDataPos(), 1);
  EXPECT_EQ(b->SessionCount(), 2);  // recounted: a's slot is back in the count
  EXPECT_EQ(Usage(*a).UserCount, 2);

  ASSERT_TRUE(a->LockTable(TLock::tltNone, TLock::tltWrite, true));
  file = ReadBytes(FNet);
  file[30 + 49] = 0;  // a's slot forgets the write lock
  Put16(file, 20, 0);
  WriteBytes(FNet, file);
  EXPECT_FALSE(a->CheckUpdate());
  EXPECT_EQ(ReadBytes(FNet)[30 + 49], 3);
  EXPECT_FALSE(b->LockTable(TLock::tltNone, TLock::tltRead, true));

  file = ReadBytes(FNet);
  file[30] = 0x77;  // a's slot now names another session
  WriteBytes(FNet, file);
  EXPECT_EQ(EngineError([&] { a->CheckUpdate(); }).first, 185);
}

TEST_F(QvlLocksTest, RecordLocksAndTheirMoves) {
  auto a = LoggedIn(1);
  auto b = LoggedIn(2);
  ASSERT_TRUE(a->LockRecord(5));
  EXPECT_EQ(a->GetLockedRecord(), 5);
  EXPECT_FALSE(b->LockRecord(5));
  EXPECT_TRUE(b->LockRecord(6));
  EXPECT_TRUE(b->LockRecord(7));  // a session edits one record at a time

  b->SwitchRecordLock(5, 2);  // record 5 was moved to 2
  EXPECT_TRUE(b->LockRecord(5));
  EXPECT_FALSE(b->LockRecord(2));
  EXPECT_FALSE(a->CheckUpdate());  // any operation re-reads the own slot
  EXPECT_EQ(a->GetLockedRecord(), 2);

  b->SwitchRecordLock(0, 9);  // "no record" is never switched
  b->UnlockRecord(0);
  EXPECT_EQ(b->GetLockedRecord(), 0);
  EXPECT_TRUE(a->LockRecord(9));
  const Bytes file = ReadBytes(FNet);
  EXPECT_EQ(Bytes(file.begin() + 30 + 56 + 51, file.begin() + 30 + 56 + 55), Bytes(4, 0));

  // A foreign write lock refuses record locks; the own one does not.
  ASSERT_TRUE(b->LockTable(TLock::tltNone, TLock::tltWrite, true));
  EXPECT_FALSE(a->LockRecord(3));
  EXPECT_TRUE(b->LockRecord(3));
}

// A look at a record claims nothing; under the own write lock, a look that
// found no edit lock anywhere stands (nobody can claim one) until the lock
// goes, and record moves then have nothing to switch.
TEST_F(QvlLocksTest, RecordIsFreeLooksWithoutClaiming) {
  auto a = LoggedIn(1);
  auto b = LoggedIn(2);
  ASSERT_TRUE(a->LockRecord(5));
  EXPECT_FALSE(b->RecordIsFree(5));
  EXPECT_TRUE(b->RecordIsFree(6));
  EXPECT_EQ(b->GetLockedRecord(), 0);
  const Bytes before = ReadBytes(FNet);
  EXPECT_TRUE(b->RecordIsFree(7));
  EXPECT_EQ(ReadBytes(FNet), before) << "a look writes nothing";

  a->UnlockRecord(0);
  ASSERT_TRUE(b->LockTable(TLock::tltNone, TLock::tltWrite, true));
  EXPECT_TRUE(b->RecordIsFree(5));
  EXPECT_FALSE(a->LockRecord(5)) << "a foreign write lock refuses record locks";
  EXPECT_TRUE(b->RecordIsFree(5));
  const Bytes quiet = ReadBytes(FNet);
  b->SwitchRecordLock(5, 2);
  EXPECT_EQ(ReadBytes(FNet), quiet) << "no edit lock to move";
  // The own claim ends the shortcut; so does giving the write lock back.
  ASSERT_TRUE(b->LockRecord(8));
  EXPECT_TRUE(b->RecordIsFree(9));
  b->SwitchRecordLock(8, 3);
  EXPECT_EQ(b->GetLockedRecord(), 3);
  b->UnlockRecord(0);
  b->UnlockTable(TLock::tltWrite, TLock::tltNone);
  ASSERT_TRUE(a->LockRecord(4));
  EXPECT_FALSE(b->RecordIsFree(4));
}

// Under the own write lock with no edit lock anywhere, a record claim is
// kept by the session (the file is not written) and reported as its own; it
// follows record moves, and giving the write lock back writes it to the own
// slot, where the others meet it. A claim kept and given up leaves nothing.
TEST_F(QvlLocksTest, AClaimUnderTheOwnWriteLockIsWrittenWhenTheLockGoes) {
  auto a = LoggedIn(1);
  auto b = LoggedIn(2);
  ASSERT_TRUE(b->LockTable(TLock::tltNone, TLock::tltWrite, true));
  const Bytes before = ReadBytes(FNet);
  ASSERT_TRUE(b->LockRecord(5));
  EXPECT_EQ(b->GetLockedRecord(), 5);
  b->UnlockRecord(0);
  EXPECT_EQ(b->GetLockedRecord(), 0);
  ASSERT_TRUE(b->LockRecord(6));
  EXPECT_EQ(ReadBytes(FNet), before) << "a kept claim writes nothing";
  EXPECT_EQ(Usage(*b).UserInfo[1].EditRecNo, 6);
  EXPECT_FALSE(a->LockRecord(6)) << "a foreign write lock refuses record locks";
  b->SwitchRecordLock(6, 2);  // record 6 was moved to 2
  EXPECT_EQ(b->GetLockedRecord(), 2);

  b->UnlockTable(TLock::tltWrite, TLock::tltNone);
  EXPECT_EQ(b->GetLockedRecord(), 2);
  EXPECT_FALSE(a->LockRecord(2)) << "the claim reached the file with the lock's release";
  EXPECT_FALSE(a->RecordIsFree(2));
  EXPECT_EQ(Usage(*a).UserInfo[1].EditRecNo, 2);
  ASSERT_TRUE(a->LockRecord(3));
  b->UnlockRecord(0);
  a->UnlockRecord(0);
  EXPECT_TRUE(a->LockRecord(2));
  a->UnlockRecord(0);

  // Another session's edit lock, taken before the write lock, makes the
  // claim go to the file at once.
  ASSERT_TRUE(a->LockRecord(7));
  ASSERT_TRUE(b->LockTable(TLock::tltNone, TLock::tltWrite, true));
  const Bytes held = ReadBytes(FNet);
  EXPECT_FALSE(b->LockRecord(7));
  ASSERT_TRUE(b->LockRecord(8));
  EXPECT_NE(ReadBytes(FNet), held);
  b->UnlockRecord(0);
  b->UnlockTable(TLock::tltWrite, TLock::tltNone);
  a->UnlockRecord(0);
  EXPECT_TRUE(a->LockRecord(8));
}

// Two tables of a single-file database whose name has a dot: each has a
// record-move file of its own, and a move of one never reaches the other.
TEST_F(QvlLocksTest, TablesOfADottedDatabaseKeepTheirMovesApart) {
  auto orders = Session(1);
  auto other = Session(2);
  orders->LogIn(FDir + u"school.2026!orders", 6, false);
  other->LogIn(FDir + u"school.2026!pupils", 6, false);
  EXPECT_NE(orders->MovFileName(), other->MovFileName());
  auto reader = Session(3);
  reader->LogIn(FDir + u"school.2026!pupils", 6, false);
  orders->AddRecordMove(10, 3);
  int32_t from = 0, to = 0;
  EXPECT_FALSE(reader->ReadRecordMove(from, to));
  other->AddRecordMove(7, 2);
  ASSERT_TRUE(reader->ReadRecordMove(from, to));
  EXPECT_EQ(std::make_pair(from, to), std::make_pair(7, 2));
}

TEST_F(QvlLocksTest, MovesAreReadOnceByTheOthers) {
  auto a = LoggedIn(1);
  auto b = LoggedIn(2);
  a->AddRecordMove(10, 3);
  a->AddRecordMove(11, 4);
  EXPECT_EQ(ReadBytes(FMov), (Bytes{3, 0, 0, 0, 10, 0, 0, 0, 4, 0, 0, 0, 11, 0, 0, 0}));
  auto c = LoggedIn(3);  // sees only moves added after its log-in
  int32_t from = 0, to = 0;
  EXPECT_FALSE(a->ReadRecordMove(from, to));
  ASSERT_TRUE(b->ReadRecordMove(from, to));
  EXPECT_EQ(std::make_pair(from, to), std::make_pair(10, 3));
  ASSERT_TRUE(b->ReadRecordMove(from, to));
  EXPECT_EQ(std::make_pair(from, to), std::make_pair(11, 4));
  EXPECT_FALSE(b->ReadRecordMove(from, to));
  EXPECT_FALSE(c->ReadRecordMove(from, to));

  // Half an entry is not read until it is whole.
  Bytes journal = ReadBytes(FMov);
  journal.insert(journal.end(), {8, 0, 0, 0});
  WriteBytes(FMov, journal);
  EXPECT_FALSE(c->ReadRecordMove(from, to));
  journal.insert(journal.end(), {12, 0, 0, 0});
  WriteBytes(FMov, journal);
  ASSERT_TRUE(c->ReadRecordMove(from, to));
  EXPECT_EQ(std::make_pair(from, to), std::make_pair(12, 8));
}

// Moves under one write lock go to the end the session left; a write lock
// taken anew finds the moves other writers added meanwhile.
TEST_F(QvlLocksTest, MovesOfSuccessiveWriteLocksAllStay) {
  auto a = LoggedIn(1);
  auto b = LoggedIn(2);
  ASSERT_TRUE(a->LockTable(TLock::tltNone, TLock::tltWrite, true));
  a->AddRecordMove(10, 3);
  a->AddRecordMove(11, 4);
  a->UnlockTable(TLock::tltWrite, TLock::tltNone);
  ASSERT_TRUE(b->LockTable(TLock::tltNone, TLock::tltWrite, true));
  b->AddRecordMove(12, 5);
  b->UnlockTable(TLock::tltWrite, TLock::tltNone);
  ASSERT_TRUE(a->LockTable(TLock::tltNone, TLock::tltWrite, true));
  a->AddRecordMove(13, 6);
  a->AddRecordMove(14, 7);
  a->UnlockTable(TLock::tltWrite, TLock::tltNone);
  a->AddRecordMove(15, 8);  // no lock: the file says where its end is
  EXPECT_EQ(ReadBytes(FMov), (Bytes{3, 0, 0, 0, 10, 0, 0, 0, 4, 0, 0, 0, 11, 0, 0, 0, 5, 0, 0, 0, 12, 0, 0, 0,
                                    6, 0, 0, 0, 13, 0, 0, 0, 7, 0, 0, 0, 14, 0, 0, 0, 8, 0, 0, 0, 15, 0, 0, 0}));
  int32_t from = 0, to = 0;
  ASSERT_TRUE(b->ReadRecordMove(from, to));
  EXPECT_EQ(std::make_pair(from, to), std::make_pair(13, 6));
}

// A move journal whose write fails part way (a full disk): the release of
// the write lock reports it and keeps the lock and the moves; the next
// release writes them whole at the same place, before the change count.
TEST_F(QvlLocksTest, MovesWhoseWriteFailedGoOutWithTheNextRelease) {
  struct TTornFileSystem : TmkOSFileSystem {
    int32_t FileWrite(int32_t handle, int64_t pos, const void* data, int32_t count) override {
      if (!Torn) return TmkOSFileSystem::FileWrite(handle, pos, data, count);
      TmkOSFileSystem::FileWrite(handle, pos, data, count / 2 + 4);
      return -1;
    }
    bool Torn = false;
  } torn;
  TQvlLockFile a(torn);
  a.SetSessionId(1);
  a.LogIn(FBase, 6, false);
  auto b = LoggedIn(2);
  ASSERT_TRUE(a.LockTable(TLock::tltNone, TLock::tltWrite, true));
  a.AddRecordMove(10, 3);
  a.AddRecordMove(11, 4);
  torn.Torn = true;
  EXPECT_EQ(EngineError([&] { a.UnlockTable(TLock::tltWrite, TLock::tltNone); }).first, 3);
  torn.Torn = false;
  EXPECT_EQ(ReadBytes(FMov).size(), 12u) << "an entry and a half";
  EXPECT_FALSE(b->CheckUpdate()) << "no change count without its moves";
  EXPECT_FALSE(b->LockTable(TLock::tltNone, TLock::tltRead, true)) << "the write lock stays";
  a.UnlockTable(TLock::tltWrite, TLock::tltNone);
  EXPECT_EQ(ReadBytes(FMov), (Bytes{3, 0, 0, 0, 10, 0, 0, 0, 4, 0, 0, 0, 11, 0, 0, 0}));
  EXPECT_TRUE(b->CheckUpdate());
  int32_t from = 0, to = 0;
  ASSERT_TRUE(b->ReadRecordMove(from, to));
  EXPECT_EQ(std::make_pair(from, to), std::make_pair(10, 3));
  ASSERT_TRUE(b->ReadRecordMove(from, to));
  EXPECT_EQ(std::make_pair(from, to), std::make_pair(11, 4));
  EXPECT_FALSE(b->ReadRecordMove(from, to));
  b.reset();
  a.LogOut();
}

// A transaction's moves and the edit locks they carry along: kept out of
// the journal and the other slots while it runs (its own session sees the
// locks moved), published by a commit, never by a rollback or a release.
TEST_F(QvlLocksTest, ATransactionsMovesGoOutOnlyWithItsCommit) {
  auto a = LoggedIn(1);
  auto b = LoggedIn(2);
  int32_t from = 0, to = 0;
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    ASSERT_TRUE(a->LockRecord(10));
    ASSERT_TRUE(b->LockTable(TLock::tltNone, TLock::tltWrite, true));
    const size_t journal = ReadBytes(FMov).size();
    b->AddRecordMove(11, 4);  // before the transaction: an ordinary move
    b->BeginTransactionMoves();
    b->AddRecordMove(10, 3);
    b->SwitchRecordLock(10, 3);
    b->AddRecordMove(9, 5);
    b->BeginTransactionMoves();  // nested: the first start stands
    EXPECT_FALSE(b->RecordIsFree(3)) << "a's lock moved with its record, as b sees it";
    EXPECT_TRUE(b->RecordIsFree(10));
    EXPECT_EQ(Usage(*b).UserInfo[0].EditRecNo, 3);
    EXPECT_EQ(Usage(*a).UserInfo[0].EditRecNo, 10) << "a's slot is not written";
    b->WriteRecordMoves();
    EXPECT_EQ(ReadBytes(FMov).size(), journal + 8) << "only the ordinary move goes out";
    if (commit) {
      b->KeepTransactionMoves();
    } else {
      b->AddRecordMove(12, 12);  // a move of the undo itself
      b->DropTransactionMoves();
    }
    b->UnlockTable(TLock::tltWrite, TLock::tltNone);
    EXPECT_TRUE(a->CheckUpdate());
    std::vector<std::pair<int32_t, int32_t>> heard;
    while (a->ReadRecordMove(from, to)) heard.emplace_back(from, to);
    if (commit) {
      EXPECT_EQ(heard, (std::vector<std::pair<int32_t, int32_t>>{{11, 4}, {10, 3}, {9, 5}}));
    } else {
      EXPECT_EQ(heard, (std::vector<std::pair<int32_t, int32_t>>{{11, 4}}));
    }
    EXPECT_EQ(a->GetLockedRecord(), commit ? 3 : 10) << "a's edit lock follows a committed move alone";
    EXPECT_FALSE(b->LockRecord(commit ? 3 : 10));
    EXPECT_TRUE(b->LockRecord(commit ? 10 : 3));
    b->UnlockRecord(0);
    a->UnlockRecord(0);
  }
  // A session that goes with its transaction open publishes none of it.
  ASSERT_TRUE(b->LockTable(TLock::tltNone, TLock::tltWrite, true));
  b->BeginTransactionMoves();
  b->AddRecordMove(8, 2);
  b->LogOut();
  EXPECT_FALSE(a->ReadRecordMove(from, to));
}

// A session that gives its lock back while another waits for one lets that
// one in before it takes a lock again, however soon it asks; without a
// waiter it takes the lock at once.
TEST_F(QvlLocksTest, AReleaseWhileAnotherWaitsGivesItTheNextTurn) {
  auto a = LoggedIn(1);
  auto b = LoggedIn(2);
  auto c = LoggedIn(3);
  ASSERT_TRUE(a->LockTable(TLock::tltNone, TLock::tltWrite, true));
  a->UnlockTable(TLock::tltWrite, TLock::tltNone);
  ASSERT_TRUE(a->LockTable(TLock::tltNone, TLock::tltWrite, false)) << "nobody waited";
  std::atomic<int32_t> grants{0};
  int32_t bGranted = 0;
  std::thread waiter([&] {
    EXPECT_TRUE(b->LockTable(TLock::tltNone, TLock::tltWrite, false));
    bGranted = ++grants;
    b->UnlockTable(TLock::tltWrite, TLock::tltNone);
  });
  while (c->ReadLockWaiters() == 0) std::this_thread::yield();
  a->UnlockTable(TLock::tltWrite, TLock::tltNone);
  EXPECT_TRUE(a->LockTable(TLock::tltNone, TLock::tltWrite, false));
  const int32_t aGranted = ++grants;
  a->UnlockTable(TLock::tltWrite, TLock::tltNone);
  waiter.join();
  EXPECT_EQ(bGranted, 1) << "the waiter had its turn first";
  EXPECT_EQ(aGranted, 2);
}

TEST_F(QvlLocksTest, IndexCountAndExclusiveUse) {
  auto a = LoggedIn(1);
  EXPECT_TRUE(a->LockExclusive());  // alone
  a->WriteIndexCount(4);            // nests inside the kept section
  a->UnlockExclusive();
  auto b = LoggedIn(2);
  EXPECT_EQ(b->TableIndexCount(), 4);
  EXPECT_EQ(b->TableRecordCount(), 0);
  EXPECT_FALSE(a->LockExclusive());
  EXPECT_FALSE(b->CheckUpdate());  // a's failed attempt left the mutex free
}

// While one session keeps the mutex, another's wait for it ends in an
// engine error after the tuned number of attempts instead of forever.
TEST_F(QvlLocksTest, WaitingForTheMutexIsBounded) {
  auto a = LoggedIn(1);
  ASSERT_TRUE(a->LockExclusive());
  auto b = Session(2, {5, 3});
  EXPECT_EQ(EngineError([&] { b->LogIn(FBase, 6, false); }), std::make_pair(108, String(u"Timeout")));
  a->UnlockExclusive();
  b->LogIn(FBase, 6, false);
  EXPECT_EQ(b->SessionCount(), 2);
}

// A wait that fails half-way (the mutex not to be had) is withdrawn at the
// session's next operation, so that no phantom writer holds back readers.
TEST_F(QvlLocksTest, AWaitLeftByAFailureIsWithdrawn) {
  auto a = LoggedIn(1);
  TCountingFileSystem fs;
  TQvlLockFile b(fs, {5, 3});
  b.SetSessionId(2);
  b.LogIn(FBase, 6, false);
  ASSERT_TRUE(a->LockTable(TLock::tltNone, TLock::tltRead, true));
  // b registers its wait under its first grant of the mutex, then never gets it again.
  fs.MutexGrants = 0;
  fs.RefuseMutexAfter = 1;
  EXPECT_EQ(EngineError([&] { b.LockTable(TLock::tltNone, TLock::tltWrite, false); }).first, 108);
  fs.RefuseMutexAfter = -1;
  EXPECT_EQ(a->ReadLockWaiters(), 1);
  EXPECT_FALSE(a->LockTable(TLock::tltRead, TLock::tltRead, true));  // a writer is waiting
  EXPECT_FALSE(b.CheckUpdate());
  EXPECT_EQ(a->ReadLockWaiters(), 0);
  const TQvlTableUsage usage = Usage(*a);
  EXPECT_EQ(usage.WaitWriteCount, 0);
  EXPECT_EQ(usage.UserInfo[1].LockType, 0);
  auto c = LoggedIn(3);
  EXPECT_TRUE(c->LockTable(TLock::tltNone, TLock::tltRead, true));
}

// A wait costs the lock file two writes: slot and header go out together
// when the wait is registered, and again when it is withdrawn with the grant.
TEST_F(QvlLocksTest, AGrantedWaitWritesTheLockFileTwice) {
  auto a = LoggedIn(1);
  TCountingFileSystem fs;
  TQvlLockFile b(fs);
  b.SetSessionId(2);
  b.LogIn(FBase, 6, false);
  ASSERT_TRUE(a->LockTable(TLock::tltNone, TLock::tltWrite, true));
  fs.Writes = 0;
  // The holder gives the lock back once it sees the wait.
  std::thread holder([&] {
    while (a->ReadLockWaiters() == 0) std::this_thread::yield();
    a->UnlockTable(TLock::tltWrite, TLock::tltNone);
  });
  EXPECT_TRUE(b.LockTable(TLock::tltNone, TLock::tltWrite, false));
  holder.join();
  EXPECT_EQ(fs.Writes, 2);
  const TQvlTableUsage usage = Usage(*a);
  EXPECT_EQ(usage.WriteCount, 1);
  EXPECT_EQ(usage.WaitCount + usage.WaitWriteCount, 0);
  EXPECT_EQ(usage.UserInfo[1].LockType, -1);
}

}  // namespace
}  // namespace engine

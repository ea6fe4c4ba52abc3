// Damaged lock files: a seeded sweep pokes random and extreme values into a
// lock file with three sessions' slots (or cuts it short), alone or under a
// live session, then logs in and runs every operation. Each outcome must be
// success or an engine error, never another exception, a crash, a hang, a
// sanitizer report, impossible counts or a file that grows without bound.
// QVL_LOCK_DAMAGE_CASES and QVL_LOCK_DAMAGE_SEED widen or repeat a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/files/QvlLocks.h"
#include "platform/os/TempDir.h"

namespace engine {
namespace {
namespace locks_damage {

namespace os = platform::os;
using platform::rtl::StringToUtf8;
using TLock = TQvlTableLockType;
using Bytes = std::vector<uint8_t>;

// One change: bytes written at an offset, or (Bytes empty) the file cut to Offset.
struct TPoke {
  // An offset for a write may lie past the end of the file, and the write then lengthens it.
  int64_t Offset = 0;
  Bytes Value;
};

// Text with no leading number counts as 0 rather than the fallback, since atoi reports no error.
int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoi(text) : fallback;
}

class TDamageSweep {
 public:
  // One generator serves the whole sweep, so the damage in a case depends on every draw before it.
  // Repeating case 40 takes the same seed and a run of at least 41 cases.
  TDamageSweep(const String& base, uint32_t seed) : FBase(base), FNet(base + u".qvll"), FRng(seed) {}

  // A good file: three dead sessions' slots (read, upgrade with a record, none).
  void MakeImage() {
    TmkOSFileSystem fs;
    std::vector<std::unique_ptr<TQvlLockFile>> sessions;
    for (int i = 0; i < 3; ++i) {
      sessions.push_back(std::make_unique<TQvlLockFile>(fs));
      sessions.back()->SetSessionId(10 + i);
      sessions.back()->SetSessionName(u"station");
      sessions.back()->LogIn(FBase, 6, false);
    }
    sessions[0]->LockTable(TLock::tltNone, TLock::tltRead, true);
    sessions[1]->LockTable(TLock::tltNone, TLock::tltUpgrade, true);
    sessions[1]->LockRecord(5);
    sessions[2]->WriteIndexCount(2);
    // The file is copied while all three sessions are still logged in, so their slots are in the
    // image. Written back later, those slots have no session object behind them.
    std::ifstream in(StringToUtf8(FNet), std::ios::binary);
    FImage = Bytes(std::istreambuf_iterator<char>(in), {});
    sessions.clear();
  }

  std::vector<TPoke> Damage() {
    // Mostly small counts and the limits of signed 16, 32 and 64 bit fields. A narrower write
    // keeps only the low bytes: -0x8000 at width 2 is 00 80, at width 8 it is 00 80 and six FF.
    static const int64_t kValues[] = {0, 1, 2, 3, 4, 255, -1, 1000, 1001, 0x7FFF, -0x8000, 0x7FFFFFFF,
                                      static_cast<int64_t>(0x8000000000000000ULL)};
    std::vector<TPoke> pokes;
    const int count = 1 + static_cast<int>(FRng() % 6);
    for (int i = 0; i < count; ++i) {
      TPoke poke;
      const int64_t size = static_cast<int64_t>(FImage.size());
      // About one poke in eight is a cut, marked by leaving Value empty. The range includes both
      // ends: 0 empties the file and size is the full length of the image.
      if (FRng() % 8 == 0) {
        poke.Offset = static_cast<int64_t>(FRng() % static_cast<uint32_t>(size + 1));
      } else {
        // Mostly the header and the fields of the slots, now and then anywhere.
        static const int64_t kFields[] = {0, 4, 6, 14, 16, 18, 20, 22, 24, 26, 28};
        static const int64_t kSlotFields[] = {0, 8, 49, 50, 51, 55};
        const uint32_t where = FRng() % 3;
        if (where == 0) poke.Offset = kFields[FRng() % std::size(kFields)];
        else if (where == 1) poke.Offset = 30 + 56 * (FRng() % 4) + kSlotFields[FRng() % std::size(kSlotFields)];
        else poke.Offset = static_cast<int64_t>(FRng() % static_cast<uint32_t>(size + 60));
        const int width = 1 << (FRng() % 4);
        const int64_t value = FRng() % 3 == 0 ? static_cast<int64_t>(FRng()) : kValues[FRng() % std::size(kValues)];
        // Low byte first, so 1000 at width 2 becomes E8 03. The shift is done on the unsigned
        // value and is at most 56.
        for (int b = 0; b < width; ++b) poke.Value.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * b)));
      }
      pokes.push_back(poke);
    }
    return pokes;
  }

  // The bytes E8 03 at offset 16 read as "{16, 0xe8 0x3} ". The stream goes back to decimal after
  // each byte, which keeps the offsets decimal.
  static std::string Describe(const std::vector<TPoke>& pokes) {
    std::ostringstream out;
    for (const TPoke& p : pokes) {
      if (p.Value.empty()) {
        out << "{cut at " << p.Offset << "} ";
        continue;
      }
      out << "{" << p.Offset << ",";
      for (uint8_t b : p.Value) out << " 0x" << std::hex << int{b} << std::dec;
      out << "} ";
    }
    return out.str();
  }

  // Applies the pokes in place (a live session keeps its file).
  void Apply(const std::vector<TPoke>& pokes) {
    const std::string path = StringToUtf8(FNet);
    for (const TPoke& p : pokes) {
      if (p.Value.empty()) {
        std::filesystem::resize_file(path, static_cast<uintmax_t>(p.Offset));
        continue;
      }
      // Opening for both in and out keeps the existing content; out alone would empty the file.
      // The stream closes at the end of each turn, so its bytes are written before the next poke.
      std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(p.Offset);
      file.write(reinterpret_cast<const char*>(p.Value.data()), static_cast<std::streamsize>(p.Value.size()));
    }
  }

  void WriteImage() {
    std::ofstream out(StringToUtf8(FNet), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(FImage.data()), static_cast<std::streamsize>(FImage.size()));
  }

  int64_t FileSize() {
    std::error_code error;
    const auto size = std::filesystem::file_size(StringToUtf8(FNet), error);
    // A file that can't be measured counts as empty.
    return error ? 0 : static_cast<int64_t>(size);
  }

  // Runs fn; an engine error is an accepted outcome, anything else a fault.
  template <class F>
  bool Try(const char* what, F&& fn) {
    try {
      fn();
      return true;
    } catch (const EQvlEngine&) {
      return false;
    } catch (const std::exception& e) {
      FFaults.push_back(std::string(what) + ": " + e.what());
    } catch (...) {
      FFaults.push_back(std::string(what) + ": unknown exception");
    }
    return false;
  }

  void CheckUsage(TQvlLockFile& session) {
    auto usage = std::make_unique<TQvlTableUsage>();
    // After a failed call the report may be incomplete, so its counts are not judged.
    if (!Try("GetLockInfo", [&] { session.GetLockInfo(*usage); })) return;
    // The caller is logged in, so at least one user must be counted. Users and readers can't
    // outnumber items, and upgrade and write locks have at most one holder each.
    const bool sane = usage->ItemCount >= 0 && usage->UserCount >= 1 && usage->UserCount <= usage->ItemCount &&
                      usage->ReadCount >= 0 && usage->ReadCount <= usage->ItemCount && usage->UpgradeCount >= 0 &&
                      usage->UpgradeCount <= 1 && usage->WriteCount >= 0 && usage->WriteCount <= 1 &&
                      usage->WaitCount >= 0 && usage->WaitWriteCount >= 0 && usage->WaitWriteCount <= usage->WaitCount;
    if (!sane) {
      std::ostringstream out;
      out << "impossible counts in the usage report: items " << usage->ItemCount << " users " << usage->UserCount
          << " read " << usage->ReadCount << " upgrade " << usage->UpgradeCount << " write " << usage->WriteCount
          << " waiting " << usage->WaitCount << " for write " << usage->WaitWriteCount;
      FFaults.push_back(out.str());
    }
  }

  // One session's tour of every operation.
  void Exercise(TQvlLockFile& s) {
    CheckUsage(s);
    bool read = false;
    Try("LockTable read", [&] { read = s.LockTable(TLock::tltNone, TLock::tltRead, true); });
    bool write = false;
    // The change from read to write is tried only with the read lock in hand. If it is refused or
    // throws, write stays false and the lock is released below as a read lock.
    if (read) Try("LockTable write", [&] { write = s.LockTable(TLock::tltRead, TLock::tltWrite, true); });
    Try("LockRecord", [&] { s.LockRecord(5); });
    Try("SwitchRecordLock", [&] { s.SwitchRecordLock(5, 6); });
    Try("CheckUpdate", [&] { s.CheckUpdate(); });
    Try("ReadLockWaiters", [&] { s.ReadLockWaiters(); });
    Try("WriteIndexCount", [&] { s.WriteIndexCount(1); });
    if (write || read) {
      Try("UnlockTable", [&] { s.UnlockTable(write ? TLock::tltWrite : TLock::tltRead, TLock::tltNone); });
    }
    Try("UnlockRecord", [&] { s.UnlockRecord(0); });
    bool exclusive = false;
    Try("LockExclusive", [&] { exclusive = s.LockExclusive(); });
    if (exclusive) s.UnlockExclusive();
    Try("AddRecordMove", [&] { s.AddRecordMove(7, 3); });
    int32_t from = 0, to = 0;
    Try("ReadRecordMove", [&] { s.ReadRecordMove(from, to); });
    // Counted again, since the operations above have by now worked on the damaged file.
    CheckUsage(s);
  }

  // One case; returns the faults found.
  std::vector<std::string> RunCase(bool underLiveSession) {
    FFaults.clear();
    const std::vector<TPoke> pokes = Damage();
    FLastDescription = Describe(pokes);
    WriteImage();
    TmkOSFileSystem fs;
    std::unique_ptr<TQvlLockFile> live;
    if (underLiveSession) {
      live = std::make_unique<TQvlLockFile>(fs, TQvlLockTuning{5, 5});
      live->SetSessionId(1);
      // The live session logs in on the intact image; the damage comes afterwards, beneath it. If
      // this fails the pointer is cleared, and the later live steps are skipped.
      if (!Try("live LogIn", [&] { live->LogIn(FBase, 6, false); })) live.reset();
    }
    Apply(pokes);
    // Taken after the damage and before the new login, as the base for the growth check.
    const int64_t damagedSize = FileSize();
    {
      TQvlLockFile session(fs, {5, 5});
      session.SetSessionId(2);
      int hijacks = 0;
      session.OnHijack = [&] { ++hijacks; };
      if (Try("LogIn", [&] { session.LogIn(FBase, 6, false); })) Exercise(session);
      if (hijacks > 1) FFaults.push_back("OnHijack raised more than once in one pass");
      // Runs while the second session still exists, and even if that one could not log in.
      if (live) Exercise(*live);
      Try("LogOut", [&] { session.LogOut(); });
    }
    if (live) Try("live LogOut", [&] { live->LogOut(); });
    live.reset();
    // A file cut below the header may get its header back, so the base is never less than one
    // header. Cut to 0, it may end at one header plus two slots, one for each session of the case.
    if (FileSize() > std::max<int64_t>(damagedSize, kQvlLockHeaderSize) + 2 * kQvlLockSlotSize)
      FFaults.push_back("the lock file grew by more than the new slots");
    std::filesystem::remove(StringToUtf8(FNet));
    std::filesystem::remove(StringToUtf8(FBase + u".qvlv"));
    return FFaults;
  }

  const std::string& LastDescription() const { return FLastDescription; }

 private:
  String FBase, FNet;
  std::mt19937 FRng;
  Bytes FImage;
  std::vector<std::string> FFaults;
  std::string FLastDescription;
};

TEST(QvlLocksDamageTest, SeededSweep) {
  const int cases = EnvInt("QVL_LOCK_DAMAGE_CASES", 300);
  const auto seed = static_cast<uint32_t>(EnvInt("QVL_LOCK_DAMAGE_SEED", 20240611));
  SCOPED_TRACE(::testing::Message() << "QVL_LOCK_DAMAGE_SEED=" << seed);
  const String dir = os::CreateUniqueTempDir(u"qvllocks-damage");
  TDamageSweep sweep(dir + u"orders", seed);
  // Must come before the first RunCase, which sizes its damage by the image and writes it out.
  sweep.MakeImage();
  int failures = 0;
  // Stops once ten faults are reported, though the last case still lists all of its own.
  for (int i = 0; i < cases && failures < 10; ++i) {
    // Every third case, starting with case 2, has a live session: 100 of the default 300.
    const std::vector<std::string> faults = sweep.RunCase(i % 3 == 2);
    for (const std::string& fault : faults) {
      // A non-fatal failure, so the sweep goes on and the directory is still deleted at the end.
      ADD_FAILURE() << "case " << i << " " << sweep.LastDescription() << ": " << fault;
      ++failures;
    }
  }
  os::DeleteTree(dir);
}

}  // namespace locks_damage
}  // namespace
}  // namespace engine

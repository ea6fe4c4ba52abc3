// Writing and reading a definition change's sealed record.
#include "engine/storage/files/QvlChangeRecord.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace engine {

namespace {

// The seal is a CRC-32 of every byte before it, kept low byte first as the record's last four
// bytes.
constexpr size_t kSealSize = 4;

// Numbers go out low byte first by shifting, so the bytes do not depend on the machine's byte
// order. TReader takes them apart the same way; change both together.
class TWriter {
 public:
  void U8(uint8_t Value) { FBytes.push_back(Value); }
  void U32(uint32_t Value) {
    for (int i = 0; i < 4; ++i) FBytes.push_back(static_cast<uint8_t>(Value >> (8 * i)));
  }
  // A count of 16-bit units, not bytes, then two bytes per unit: "ab" becomes 02 00 00 00 61 00 62
  // 00. TReader::Name refuses more than kQvlChangeRecordMaxUnits units, so longer names must not
  // reach this.
  void Name(const String& Value) {
    U32(static_cast<uint32_t>(Value.size()));
    for (const char16_t unit : Value) {
      FBytes.push_back(static_cast<uint8_t>(unit));
      FBytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
  }
  std::vector<uint8_t>& Bytes() { return FBytes; }

 private:
  std::vector<uint8_t> FBytes;
};

// Reads the fields in order; any read past the end or beyond the bounds
// leaves it failed.
class TReader {
 public:
  // Keeps a reference, so Bytes must outlive the reader. End may not exceed Bytes.size(); the
  // decoder passes the seal's offset, which keeps the seal from being read as a field.
  explicit TReader(const std::vector<uint8_t>& Bytes, size_t End) : FBytes(Bytes), FEnd(End) {}
  // Failure sticks: later reads yield 0 or an empty name, so a caller may read several fields and
  // test once.
  bool Failed() const { return FFailed; }
  bool AtEnd() const { return FPos == FEnd; }
  uint8_t U8() {
    if (!Take(1)) return 0;
    return FBytes[FPos - 1];
  }
  uint32_t U32() {
    if (!Take(4)) return 0;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(FBytes[FPos - 4 + static_cast<size_t>(i)]) << (8 * i);
    return value;
  }
  String Name() {
    const uint32_t units = U32();
    // The bound is tested before the doubling and before the string is allocated, so a damaged
    // count cannot ask for huge memory.
    if (FFailed || units > static_cast<uint32_t>(kQvlChangeRecordMaxUnits) || !Take(size_t{units} * 2)) {
      FFailed = true;
      return String();
    }
    String value(units, u'\0');
    // Take has already moved FPos past the name; step back to its first byte.
    const size_t start = FPos - size_t{units} * 2;
    for (size_t i = 0; i < units; ++i)
      value[i] = static_cast<char16_t>(FBytes[start + 2 * i] | (FBytes[start + 2 * i + 1] << 8));
    return value;
  }
  // Gives 0 once failed, so a loop over the count does not start.
  uint32_t Count() {
    const uint32_t count = U32();
    if (count > kQvlChangeRecordMaxItems) FFailed = true;
    return FFailed ? 0 : count;
  }

 private:
  bool Take(size_t Count) {
    // Compares with what is left instead of adding to FPos: the sum could overflow, while the
    // difference cannot wrap because FPos never passes FEnd.
    if (FFailed || FEnd - FPos < Count) {
      FFailed = true;
      return false;
    }
    FPos += Count;
    return true;
  }
  const std::vector<uint8_t>& FBytes;
  size_t FEnd;
  size_t FPos = 0;
  bool FFailed = false;
};

uint32_t Crc32(const uint8_t* Data, size_t Size) {
  uLong crc = crc32(0, Z_NULL, 0);
  while (Size > 0) {
    // zlib takes the length as uInt, which can be narrower than size_t, so larger input is fed in
    // parts.
    const auto part = static_cast<uInt>(std::min<size_t>(Size, UINT_MAX));
    crc = crc32(crc, Data, part);
    Data += part;
    Size -= part;
  }
  return static_cast<uint32_t>(crc);
}

// Tested before the cast to the enum. A kind added outside ckRename..ckBuildAside is refused until
// these bounds are moved.
bool KnownKind(uint8_t Kind) {
  return Kind >= static_cast<uint8_t>(TQvlChangeKind::ckRename) &&
         Kind <= static_cast<uint8_t>(TQvlChangeKind::ckBuildAside);
}

// An earlier version's record: the UTF-8 of a table name as written, and
// nothing that could name another folder or no name at all.
bool IsEarlierRecord(const std::vector<uint8_t>& Bytes, String& Name) {
  if (Bytes.empty() || static_cast<int64_t>(Bytes.size()) > kQvlEarlierMoveRecordMaxSize) return false;
  const std::string text(Bytes.begin(), Bytes.end());
  Name = platform::rtl::Utf8ToString(text);
  // Bytes that are not valid UTF-8 do not survive the round trip. As text is not empty, passing
  // also proves Name is not empty, which front() and back() below need.
  if (platform::rtl::StringToUtf8(Name) != text) return false;
  for (const char16_t c : Name) {
    if (c < u' ' || c == u'/' || c == u'\\' || c == u':' || c == u'*' || c == u'?') return false;
  }
  return Name != u"." && Name != u".." && Name.front() != u' ' && Name.back() != u' ';
}

}  // namespace

// Field order is shared with DecodeChangeRecord. With an empty table name and no names or moves
// the result is 25 bytes: 21 of fields and 4 of seal.
std::vector<uint8_t> ChangeRecordBytes(const TQvlChangeRecord& Record) {
  TWriter out;
  out.U32(kQvlChangeRecordMagic);
  out.U32(kQvlChangeRecordVersion);
  out.U8(static_cast<uint8_t>(Record.Kind));
  out.Name(Record.Table);
  out.U32(static_cast<uint32_t>(Record.Names.size()));
  for (const String& name : Record.Names) out.Name(name);
  out.U32(static_cast<uint32_t>(Record.Moves.size()));
  for (const auto& [from, to] : Record.Moves) {
    out.Name(from);
    out.Name(to);
  }
  // The checksum is computed before U32 appends it, so the seal does not cover itself.
  out.U32(Crc32(out.Bytes().data(), out.Bytes().size()));
  return std::move(out.Bytes());
}

TQvlChangeRecordState DecodeChangeRecord(const std::vector<uint8_t>& Bytes, TQvlChangeRecord& Record) {
  Record = TQvlChangeRecord();
  const bool magic = Bytes.size() >= 4 && Bytes[0] == (kQvlChangeRecordMagic & 0xFF) &&
                     Bytes[1] == ((kQvlChangeRecordMagic >> 8) & 0xFF) &&
                     Bytes[2] == ((kQvlChangeRecordMagic >> 16) & 0xFF) && Bytes[3] == (kQvlChangeRecordMagic >> 24);
  // Without the magic the whole content is tried as a bare table name; a match fills just Names,
  // with one entry, and leaves the other fields at their defaults.
  if (!magic) {
    String name;
    if (!IsEarlierRecord(Bytes, name)) return TQvlChangeRecordState::crsDamaged;
    Record.Names.push_back(name);
    return TQvlChangeRecordState::crsEarlier;
  }
  // Magic, version and kind take 9 bytes. This also keeps the subtraction below from wrapping;
  // shorter lists or names are caught by the reader.
  if (Bytes.size() < kSealSize + 9) return TQvlChangeRecordState::crsDamaged;
  const size_t end = Bytes.size() - kSealSize;
  uint32_t stored = 0;
  for (size_t i = 0; i < kSealSize; ++i) stored |= static_cast<uint32_t>(Bytes[end + i]) << (8 * i);
  if (stored != Crc32(Bytes.data(), end)) return TQvlChangeRecordState::crsDamaged;
  TReader in(Bytes, end);
  in.U32();
  if (in.U32() != kQvlChangeRecordVersion) return TQvlChangeRecordState::crsDamaged;
  const uint8_t kind = in.U8();
  if (!KnownKind(kind)) return TQvlChangeRecordState::crsDamaged;
  Record.Kind = static_cast<TQvlChangeKind>(kind);
  Record.Table = in.Name();
  // Stops at the first failed read, so a large count over little data does not keep adding empty
  // names.
  for (uint32_t n = in.Count(); n > 0 && !in.Failed(); --n) Record.Names.push_back(in.Name());
  for (uint32_t n = in.Count(); n > 0 && !in.Failed(); --n) {
    // Two statements, because the evaluation order of function arguments is not fixed and could
    // swap the names.
    String from = in.Name();
    String to = in.Name();
    Record.Moves.emplace_back(std::move(from), std::move(to));
  }
  // Leftover bytes count as damage even under a matching seal. The partly filled record is cleared
  // so the caller never sees half of it.
  if (in.Failed() || !in.AtEnd()) {
    Record = TQvlChangeRecord();
    return TQvlChangeRecordState::crsDamaged;
  }
  return TQvlChangeRecordState::crsSealed;
}

String ChangeRecordSpareName(const String& Path) { return Path + u"~"; }

bool WriteChangeRecord(TmkFileSystem& FileSystem, const String& Path, const TQvlChangeRecord& Record, bool Durable) {
  // Made whole under a name of its own, then given its name by one rename:
  // the record is there whole or not at all.
  const String spare = ChangeRecordSpareName(Path);
  // An interrupted write or removal may have left a spare behind.
  if (FileSystem.FileExists(spare) && !FileSystem.DeleteFile(spare)) return false;
  const std::vector<uint8_t> bytes = ChangeRecordBytes(Record);
  const int32_t handle = FileSystem.CreateFile(spare);
  if (!TmkFileSystem::IsValidHandle(handle)) return false;
  const auto size = static_cast<int32_t>(bytes.size());
  // The content is flushed or synced before the rename, so the final name is not given to data
  // still waiting to be written.
  const bool written = FileSystem.FileWrite(handle, 0, bytes.data(), size) == size &&
                       (Durable ? FileSystem.SyncFile(handle) : FileSystem.FlushFile(handle));
  FileSystem.CloseFile(handle);
  if (!written || !FileSystem.RenameFile(spare, Path)) {
    FileSystem.DeleteFile(spare);
    return false;
  }
  // A false from here comes after the rename: the record already stands under Path.
  return Durable ? FileSystem.SyncFolder(Path) : FileSystem.FlushFolder(Path);
}

bool RemoveChangeRecord(TmkFileSystem& FileSystem, const String& Path) {
  // Out of its name by one rename first: a deletion that stops half way
  // (a container's empties the file first) leaves no record cut short.
  const String spare = ChangeRecordSpareName(Path);
  if (FileSystem.FileExists(spare) && !FileSystem.DeleteFile(spare)) return false;
  // A failed rename still counts as success when nothing is at Path, so removing twice is
  // harmless.
  if (!FileSystem.RenameFile(Path, spare)) return !FileSystem.FileExists(Path);
  // The result is ignored: ReadChangeRecord does not look at the spare name, and the next write or
  // removal deletes what is left.
  FileSystem.DeleteFile(spare);
  return true;
}

TQvlChangeRecordState ReadChangeRecord(TmkFileSystem& FileSystem, const String& Path, TQvlChangeRecord& Record) {
  Record = TQvlChangeRecord();
  switch (FileSystem.LookUpFile(Path)) {
    case TmkFileSystem::TmkFileLookup::flMissing: return TQvlChangeRecordState::crsNone;
    // Kept apart from crsNone, so a failed lookup is not taken for the absence of a record.
    case TmkFileSystem::TmkFileLookup::flUnanswered: return TQvlChangeRecordState::crsUnread;
    case TmkFileSystem::TmkFileLookup::flFile: break;
  }
  const int32_t handle = FileSystem.OpenFile(Path, fmOpenRead | fmShareDenyNone);
  if (!TmkFileSystem::IsValidHandle(handle)) return TQvlChangeRecordState::crsUnread;
  const int64_t size = FileSystem.GetFileSize(handle);
  std::vector<uint8_t> bytes;
  bool read = size >= 0 && size <= kQvlChangeRecordMaxSize;
  if (read && size > 0) {
    bytes.resize(static_cast<size_t>(size));
    read = FileSystem.FileRead(handle, 0, bytes.data(), static_cast<int32_t>(size)) == static_cast<int32_t>(size);
  }
  FileSystem.CloseFile(handle);
  // Too large is damage; an unknown size or a short read is crsUnread, as the content was not
  // seen. An empty file passes on to the decoder, which calls it damaged.
  if (!read) return size > kQvlChangeRecordMaxSize ? TQvlChangeRecordState::crsDamaged : TQvlChangeRecordState::crsUnread;
  return DecodeChangeRecord(bytes, Record);
}

}  // namespace engine

// The record of a definition change that moves, drops or makes a table's
// files: written beside the table (with secure flush on the disk) before
// the first file changes, and deleted once the last one has. The next
// opener finishes or undoes a change that died half way only by what its
// record says, never by the names of the files it finds: the record is
// sealed by a CRC-32, names the table it belongs to and exactly the files
// it touches, so that a damaged, foreign or crafted record is refused and
// nothing is done by it.
//
// Layout (little-endian): magic (UInt32), version (UInt32), kind (UInt8),
// the table (a name), a count (UInt32) of names and the names, a count
// (UInt32) of moves and each move's old and new name, then the CRC-32
// (UInt32) of every byte before it. A name is Int32 n and n UTF-16 units.
// Records of earlier versions hold only the name a rename moved to, as
// UTF-8 text without a seal; they are still read (Earlier).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/storage/fs/mkFileSystem.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

inline constexpr uint32_t kQvlChangeRecordMagic = 0xC4A7E2D1;
inline constexpr uint32_t kQvlChangeRecordVersion = 1;
// Bounds of a record that reading holds to: its size, a name's units and
// the count of names and of moves.
inline constexpr int64_t kQvlChangeRecordMaxSize = int64_t{1} << 20;
inline constexpr int32_t kQvlChangeRecordMaxUnits = 1024;
inline constexpr uint32_t kQvlChangeRecordMaxItems = 1024;
// The most bytes of an earlier version's record (the name it moved to).
inline constexpr int64_t kQvlEarlierMoveRecordMaxSize = 1024;

// What a change does to the files of its table. Every name is a file name
// or a table name without a folder: a record reaches only its own folder.
enum class TQvlChangeKind : uint8_t {
  // Table: the data file's name; Names[0]: the data file's new name; Moves:
  // every other file's old and new name, in the order they move. The data
  // file is hidden first and takes the new name last.
  ckRename = 1,
  // Table: the data file's name; Names: the other files that go. The data
  // file is hidden first and goes first.
  ckDrop = 2,
  // Table: the data file's name. The data file is made under its hidden
  // name and takes its name once the table is whole.
  ckCreate = 3,
  // Table: the table's name (no extension); Names[0]: the name the new
  // table is built under, Names[1]: the name the old one's files go aside
  // to; Names[2]: the data file's extension before the change.
  ckRestructure = 4,
  // Table: the table's name; Names[0]: the name the new table is built
  // under before it takes the table's name.
  ckBuildAside = 5,
};

struct TQvlChangeRecord {
  TQvlChangeKind Kind = TQvlChangeKind::ckRename;
  String Table;
  std::vector<String> Names;
  std::vector<std::pair<String, String>> Moves;
};

enum class TQvlChangeRecordState : uint8_t {
  crsNone,     // there is no record
  crsSealed,   // a whole record of this version
  crsEarlier,  // an earlier version's record: the name moved to, in Names[0]
  crsDamaged,  // anything else: damaged, cut short, or not a record
  crsUnread,   // the file system did not answer (a busy container)
};

// Writes Record to Path, where no file may be: whole under its spare name
// (ChangeRecordSpareName), then renamed, so that no record is ever found
// cut short; flushed so that a kill keeps it, with Durable synced to the
// disk with its folder entry. False when that failed.
bool WriteChangeRecord(TmkFileSystem& FileSystem, const String& Path, const TQvlChangeRecord& Record, bool Durable);
// Deletes the record at Path by its spare name: a kill never leaves it cut
// short under its own. True when it is gone.
bool RemoveChangeRecord(TmkFileSystem& FileSystem, const String& Path);
// The name a record is written and deleted under; what is found there was
// never a record, or no longer is one.
String ChangeRecordSpareName(const String& Path);
// Reads the record at Path into Record.
TQvlChangeRecordState ReadChangeRecord(TmkFileSystem& FileSystem, const String& Path, TQvlChangeRecord& Record);
// The bytes of Record as written (tests build damaged records from them).
std::vector<uint8_t> ChangeRecordBytes(const TQvlChangeRecord& Record);
// Decodes Bytes: crsSealed, crsEarlier or crsDamaged.
TQvlChangeRecordState DecodeChangeRecord(const std::vector<uint8_t>& Bytes, TQvlChangeRecord& Record);

}  // namespace engine

// The commit record of a transaction over several tables: it makes the end
// of the transaction one decision for all of its undo logs, so that a
// process killed while it erases them one after the other leaves every
// table committed, never some committed and some rolled back.
//
// Beside each undo log of the transaction lies a list file (the log's name
// with ".qvlc") naming every log of the transaction, the first one first,
// one a line (UTF-8), then a line "#" and the CRC-32 of the lines before it
// as 8 hexadecimal digits. A list may name only logs of the database: in
// the folder of the log beside it, with an undo log's extension; one that
// names anything else, or whose check fails, is damaged.
// Once all lists are on the disk (their text and the folder that names
// them), the mark (the first log's name with ".qvlk", holding "2" and a
// line break) is created: from then on the transaction counts as
// committed. (Earlier versions left the mark empty and wrote no check line;
// such a list, its names checked all the same, still decides beside an
// empty mark, never beside one of this version.) The mark is synced to the
// disk, with its folder, before the first log is erased; the logs are
// erased, and
// their folder synced before the mark goes, then the lists: a power loss
// never leaves some logs erased and the mark gone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/fs/mkFileSystem.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

// Forces a file's data to the disk; a container's file is synced whole. A
// file system that keeps no files on the disk has nothing to do. False
// when the sync failed.
bool SyncFileToDisk(TmkFileSystem& FileSystem, const String& FileName);
// The same for the folder that holds FileName: its entries, the file's own
// (made or deleted) among them.
bool SyncFolderToDisk(TmkFileSystem& FileSystem, const String& FileName);
// Tests: called with the path of every file or folder synced (null: none).
void SetDiskSyncHook(std::function<void(const std::string& Path)> Hook);

// Whether a file may be there. A busy container answers a refused look-up
// with "no file", which must not count as an answer.
bool FileMayExist(TmkFileSystem& FileSystem, const String& Name);

// What a failed or successful Write left: the mark in the file system
// (the transaction is committed), certainly not (nothing decides), or
// unknown (a busy container refused both the mark and its removal); or,
// for StateOf, a list that is damaged (the log is neither committed nor
// undone).
enum class TQvlCommitState { csDecided, csUndecided, csUnknown, csDamaged };

class TQvlCommitRecord {
 public:
  static String ListFileName(const String& LogFileName);
  static String MarkFileName(const String& LogFileName);

  // Writes the lists, then the mark, each put into its file system before
  // the next. A failure removes what was written; a mark that may stay
  // after that leaves the state unknown, never undecided.
  static TQvlCommitState Write(TmkFileSystem& FileSystem, const std::vector<String>& LogFileNames);
  // The mark goes, then the lists. True when the mark is certainly gone
  // (nothing decides any more); else every list is left as it was.
  static bool Remove(TmkFileSystem& FileSystem, const std::vector<String>& LogFileNames);

  // csDecided when the log belongs to a transaction whose commit was
  // decided: the log is then committed (erased), never rolled back;
  // csUnknown when a busy container left that open; csDamaged when the
  // list beside it is damaged, or cut while the mark says it was whole.
  static TQvlCommitState StateOf(TmkFileSystem& FileSystem, const String& LogFileName);
  // After a committed log was erased by another session than its owner:
  // once none of the transaction's logs is left, its record goes.
  static void RemoveWhenDone(TmkFileSystem& FileSystem, const String& LogFileName);
  // Before a new log of that name starts: a record left beside the name
  // belongs to an earlier transaction whose owner died. A decided one is
  // finished (its logs still there are committed by erasing them), then
  // the record goes, so that it never speaks for the new log. False when a
  // decided record may still be there (a busy container refused it). A
  // damaged list goes alone: it can only speak for the log of its name.
  static bool Settle(TmkFileSystem& FileSystem, const String& LogFileName);

 private:
  // The list beside a log as read: its names, and whether it is whole
  // (checked, or an earlier version's), empty (made, never written), cut
  // short, damaged, or could not be read, or whether its mark could not be
  // read to tell an earlier version's list from one cut at a line's end.
  // (lsUnchecked only while ReadList reads.)
  enum class TListState { lsSound, lsUnchecked, lsEmpty, lsCut, lsDamaged, lsUnread, lsMarkUnread };
  struct TList {
    TListState State = TListState::lsUnread;
    std::vector<String> Names;
  };
  static TList ReadList(TmkFileSystem& FileSystem, const String& LogFileName);
};

}  // namespace engine

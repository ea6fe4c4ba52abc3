// The object behind the language's file class: a stream over a disk file or
// a named memory file, read and written as text in one of four encodings,
// and the file-system helpers the language's IO procedures use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/sql/pl/QplClass.h"
#include "platform/rtl/Stream.h"

namespace engine {

class TmkMemoryStream;
class TQplFileObject;

// Oem: code page 850 bytes; Ansi: Windows-1252 bytes; Unicode and Binary:
// UTF-16 little-endian units (no byte-order mark); Auto: written as UTF-16,
// never read.
enum TQplFileKind : uint8_t { tfkOem, tfkAnsi, tfkUnicode, tfkBinary, tfkAuto };

// Named memory streams, looked up case-insensitively. A new list holds one
// empty stream, "RamText".
class TQplMemoryFiles {
 public:
  TQplMemoryFiles();
  ~TQplMemoryFiles();
  TQplMemoryFiles(const TQplMemoryFiles&) = delete;
  TQplMemoryFiles& operator=(const TQplMemoryFiles&) = delete;

  // None when no memory file has the name.
  TmkMemoryStream* Find(StringView FileName) const;
  // Frees every stream and the list.
  void EraseAll();
  int32_t Count() const;

 private:
  struct TEntry {
    String Name;
    std::unique_ptr<TmkMemoryStream> Stream;
  };
  mutable std::mutex FLock;
  std::vector<TEntry> FEntries;
};

// The language class of file objects; owns the library's memory files.
class TQplFileClass : public TQplClass {
 public:
  TQplFileClass(String EnglishName, String GermanName);
  ~TQplFileClass() override;

  TQplMemoryFiles& MemoryFiles() const { return *FMemoryFiles; }

 private:
  std::unique_ptr<TQplMemoryFiles> FMemoryFiles;
};

class TQplFileObject : public TQplObject {
 public:
  // Stream: owned until Close. Name: what errors name (the path).
  TQplFileObject(const TQplClass* MyClass, std::unique_ptr<platform::rtl::TStream> Stream,
                 TQplFileKind Kind, String Name);
  ~TQplFileObject() override;

  // --- Class operations ----------------------------------------------------
  // Creates (or empties) the file; EFCreateError when it cannot.
  static std::unique_ptr<TQplFileObject> CreateFile(const TQplClass* QplClass,
                                                    StringView FilePath, TQplFileKind Kind);
  // Mode 0 read, 1 write, 2 read and write (the file must exist);
  // EFOpenError when it cannot be opened.
  static std::unique_ptr<TQplFileObject> OpenFile(const TQplClass* QplClass, StringView FilePath,
                                                  TQplFileKind Kind, uint16_t Mode);
  // Over the memory file of that name, positioned at its start (written
  // from there for modes 1 and 2); without stream when the name is unknown.
  static std::unique_ptr<TQplFileObject> OpenMemoryFile(const TQplFileClass* QplClass,
                                                        StringView FileName, TQplFileKind Kind,
                                                        uint16_t Mode);
  // With every missing parent directory.
  static bool CreateDirectory(StringView DirPath);
  static bool DirectoryExists(StringView DirPath);
  static bool FileExists(StringView FilePath);
  // True when deleted; a symbolic link is deleted itself.
  static bool EraseFile(StringView FilePath);
  // True when the directory was removed. Recursively: its content first,
  // without following any symbolic link (a link is removed, never entered).
  // A link given as DirectoryPath is removed as such. "", "/" and whatever
  // names the root are refused.
  static bool EraseDirectory(StringView DirectoryPath, bool Recursively);

  // --- Object operations ---------------------------------------------------
  TQplFileKind Kind() const { return FKind; }
  const String& Name() const { return FName; }
  bool IsOpen() const { return FStream != nullptr; }
  // Frees the stream (a memory file's stream stays with its list). Any
  // later operation but Close raises EQvlEngine 133.
  void Close();
  // Position at or beyond the size.
  bool IsEndOfFile();
  // One character; EQvlEngine 2 when the end comes first or for kind Auto.
  String ReadChar();
  // Characters up to the end, a CR or an LF; a CR followed by an LF counts
  // as one line end. EQvlEngine 2 when the position is at the end already.
  String ReadLine();
  // Nothing for an empty text; EQvlEngine 3 when not every byte is written.
  void WriteString(StringView Str);
  // The line, then CR LF.
  void WriteLine(StringView Line);

 private:
  platform::rtl::TStream& Stream();
  // The next character; false at the end (nothing is consumed then).
  bool NextChar(char16_t& C);
  // Moves back over the last character read.
  void UnreadChar();
  // Bytes from the read buffer, refilled from the stream; fewer at the end.
  int32_t ReadBytes(uint8_t* Buffer, int32_t Count);
  // Gives unread buffered bytes back to the stream (before a write, a
  // position test or a close).
  void DropReadBuffer();
  int32_t CharSize() const { return FKind == tfkOem || FKind == tfkAnsi ? 1 : 2; }
  [[noreturn]] void RaiseReadError() const;

  TQplFileKind FKind;
  String FName;
  std::unique_ptr<platform::rtl::TStream> FOwnStream;
  platform::rtl::TStream* FStream;
  // Byte to character for the one-byte kinds.
  std::array<char16_t, 256> FDecode{};
  std::array<uint8_t, 4096> FBuffer{};
  int32_t FBufferPos = 0;
  int32_t FBufferLen = 0;
};

// The objects a run of code made (file objects): a file is closed when the
// run or evaluation that opened it ends, so a program that never calls
// "Close" keeps no descriptor. The objects themselves live as long as this
// list, because variables of a program may still refer to them.
class TQplRunObjects {
 public:
  TQplRunObjects();
  ~TQplRunObjects();
  TQplRunObjects(const TQplRunObjects&) = delete;
  TQplRunObjects& operator=(const TQplRunObjects&) = delete;

  // Takes the object, made at evaluation depth Depth; returns it.
  TQplObject* Adopt(std::unique_ptr<TQplObject> Object, int32_t Depth);
  // Closes the file objects made at Depth or deeper.
  void CloseFrom(int32_t Depth);
  int32_t Count() const { return static_cast<int32_t>(FObjects.size()); }

 private:
  struct TOpenFile {
    TQplFileObject* File;
    int32_t Depth;
  };
  std::vector<std::unique_ptr<TQplObject>> FObjects;
  // The file objects not closed at a run's end yet.
  std::vector<TOpenFile> FOpenFiles;
};

}  // namespace engine

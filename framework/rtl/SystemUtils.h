// Shell-folder placeholders, user, computer and module names, file versions
// and folder listings for the framework. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/String.h"

namespace framework {

using platform::rtl::String;
using platform::rtl::StringView;

struct TFileVersionInfo {
  String CompanyName;
  String FileDescription;
  String FileVersion;
  String InternalName;
  String LegalCopyright;
  String OriginalFilename;
  String ProductName;
  String ProductVersion;
  String Comments;
  String LegalTrademarks;
};

// Name formats of GetWindowsUserName.
inline constexpr int32_t NameSamCompatible = 2;  // HOST\login
inline constexpr int32_t NameUserPrincipal = 8;  // login@host

// File attribute bits of HasFileAttributes.
inline constexpr uint32_t faReadOnly = 0x01;
inline constexpr uint32_t faHidden = 0x02;
inline constexpr uint32_t faDirectory = 0x10;
inline constexpr uint32_t faArchive = 0x20;

// Expands all 35 placeholders ("%APPDATA%", ...) in their fixed order.
String ExpandShellFolderPlaceholders(StringView path);
// When placeholder occurs as written, every occurrence in any case becomes
// the folder of csidl; otherwise text is returned unchanged.
String ExpandShellFolderPlaceholder(StringView text, StringView placeholder, int32_t csidl);
// The folder a shell-folder number stands for; empty when it has none here.
String GetSpecialFolderPath(int32_t csidl);

// The user's name in format NameUserPrincipal or NameSamCompatible; empty
// for other formats or when the login or the host is unknown.
String GetWindowsUserName(int32_t format);
// The full file name of the module that holds this code (not of the host).
String GetModulePath();
String GetComputerNameStr();

// Reads the version note our build stamps into a program or library;
// leaves info as it was and returns false for a file without one.
bool GetFileVersionInfo(StringView fileName, TFileVersionInfo& info);

// A library's version as the shell reports it: a record of 20 bytes whose
// size field the caller sets.
struct TDllVersionInfo {
  uint32_t cbSize = 20;
  uint32_t dwMajorVersion = 0;
  uint32_t dwMinorVersion = 0;
  uint32_t dwBuildNumber = 0;
  uint32_t dwPlatformID = 0;
};
static_assert(sizeof(TDllVersionInfo) == 20);
inline constexpr uint32_t DLLVER_PLATFORM_NT = 2;

// The version of a library from the note our build stamps into it: major,
// minor and the third part (release) as build number. A name without
// folder is looked for among the libraries loaded in this process. False,
// with info as it was, for a library without note or one that is not
// found.
bool GetDllVersion(StringView libraryName, TDllVersionInfo& info);

String CombinePath(StringView folder, StringView name);
bool HasFileAttributes(StringView fileName, uint32_t attributes);
// Full paths of the sub-folders, sorted by name; names with a leading dot
// are hidden and left out.
void ListSubFolders(StringView folder, std::vector<String>& list, bool clearFirst);
// Names of the files matching pattern (folder + wildcard), sorted by name,
// hidden ones included.
void ListFiles(StringView pattern, std::vector<String>& list, bool clearFirst);

}  // namespace framework

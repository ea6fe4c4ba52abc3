// The registry store: one INI file per root ("HKEY_CURRENT_USER.ini" under
// $XDG_CONFIG_HOME/quorvel/registry/, "HKEY_LOCAL_MACHINE.ini" in the
// machine-wide registry folder), a section per key, typed values. Every write
// is a locked read-modify-write that replaces the file atomically.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rtl/Exception.h"
#include "platform/rtl/String.h"

namespace platform::os {

using platform::rtl::String;
using platform::rtl::StringView;

// Errors of the store: a value of another type, a file that cannot be read
// or replaced, a key that is not open.
QVL_DECLARE_EXCEPTION(ERegistryException, platform::rtl::Exception);

// Root keys (the values of the Windows handles, so stored numbers keep
// their meaning).
using HKEY = uint32_t;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

enum class TRegDataType { rdUnknown, rdString, rdInteger };

// The folder of a root's file: $XDG_CONFIG_HOME/quorvel/registry for
// HKEY_CURRENT_USER; $QVL_MACHINE_REGISTRY when absolute, else
// "/etc/quorvel/registry" for HKEY_LOCAL_MACHINE. Empty for any other root.
String RegistryFolder(HKEY root);
// The full name of a root's file; empty for an unknown root.
String RegistryFileName(HKEY root);

// One open key at a time, like the run-time library's registry object. A
// key path is "\"-separated below the root ("Software\Firma\App"); leading,
// trailing and doubled backslashes are ignored and names compare without
// regard to case. An open key reads the file afresh on every call, so
// changes of other objects and processes are seen at once.
class TRegistry {
 public:
  TRegistry() = default;
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return FRootKey; }
  void SetRootKey(HKEY value);  // closes the open key

  // Opens the key; creates it (writing the file) when missing and
  // canCreate is set. False when it neither exists nor could be created.
  bool OpenKey(StringView key, bool canCreate);
  // Opens an existing key for reading only.
  bool OpenKeyReadOnly(StringView key);
  void CloseKey();
  bool KeyOpen() const { return FOpen; }
  // The open key's normalised path ("Software\Firma\App").
  const String& CurrentPath() const { return FCurrentPath; }
  bool KeyExists(StringView key) const;

  bool ValueExists(StringView name) const;
  TRegDataType GetDataType(StringView name) const;
  // A missing value reads as empty; a value of another type raises.
  String ReadString(StringView name) const;
  // A missing value or one of another type raises.
  int32_t ReadInteger(StringView name) const;
  void WriteString(StringView name, StringView value);
  void WriteInteger(StringView name, int32_t value);
  // False when the value did not exist.
  bool DeleteValue(StringView name);
  // The value names of the open key in stored order.
  std::vector<String> GetValueNames() const;

 private:
  void CheckOpen() const;
  void CheckWritable() const;

  HKEY FRootKey = HKEY_CURRENT_USER;
  bool FOpen = false;
  bool FReadOnly = false;
  String FCurrentPath;
};

}  // namespace platform::os

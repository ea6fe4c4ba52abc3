// The framework's global session: the installation's configuration file,
// its folders and registry places, the data environment over the engine, the
// list of databases, installation-wide options and the update check; and
// connecting a database with login. Each library keeps one global session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "framework/data/uQZDEClasses.h"
#include "framework/data/uQZDE_Qvl.h"
#include "platform/os/Registry.h"
#include "platform/rtl/String.h"
#include "platform/rtl/StringList.h"

class QWidget;

namespace engine::components {
class TQvlDatabase;
}

namespace framework {

using platform::os::HKEY;
using platform::rtl::TStringList;

enum TQZGDERegistryType { rtUnknown, rtApplication, rtUser };

// A place in the registry: a root and a key below it. Every operation opens
// the key anew and closes it again.
class TQZGDERegistrySettings {
 public:
  TQZGDERegistrySettings() { Clear(); }

  // "HKEY_LOCAL_MACHINE" (any case) selects that root; anything else
  // HKEY_CURRENT_USER.
  void SetRootFromString(StringView aStr);
  // Key empty, root HKEY_CURRENT_USER.
  void Clear();
  // Key with a trailing backslash.
  String DelimitedKey() const;

  // The value's text, or aStdValue when the value does not exist. A key that
  // cannot be opened holds no values; a value that is no string raises
  // ERegistryException.
  String GetString(StringView aSubKey, StringView aName, StringView aStdValue) const;
  // The value's text; a missing value reads as empty.
  void LoadString(StringView aSubKey, StringView aName, String& aValue) const;
  // GetString with the default in decimal, converted back; aStdValue when
  // the text is no integer.
  int32_t GetInt(StringView aSubKey, StringView aName, int32_t aStdValue) const;
  // LoadString converted; 0 when the text is no integer.
  void LoadInt(StringView aSubKey, StringView aName, int32_t& aValue) const;
  // Writes the value as a string, creating the key. Raises
  // ERegistryException when the store cannot be written.
  void SaveString(StringView aSubKey, StringView aName, StringView aValue) const;
  void SaveInt(StringView aSubKey, StringView aName, int32_t aValue) const;

  const String& Key() const { return FKey; }
  void SetKey(StringView v) { FKey = String(v); }
  HKEY Root() const { return FRoot; }
  void SetRoot(HKEY v) { FRoot = v; }

 private:
  String KeyPath(StringView aSubKey) const;

  String FKey;
  HKEY FRoot = platform::os::HKEY_CURRENT_USER;
};

// One configured folder of the installation.
class TQZGDEFolder {
 public:
  // Location with shell-folder placeholders expanded.
  String ParsedLocation() const;
  // The expanded Location equals the expanded Standard (ignoring case).
  bool IsStandard() const;

  const String& ID() const { return FID; }
  void SetID(StringView v) { FID = String(v); }
  const String& Caption() const { return FCaption; }
  void SetCaption(StringView v) { FCaption = String(v); }
  const String& Description() const { return FDescription; }
  void SetDescription(StringView v) { FDescription = String(v); }
  const String& Standard() const { return FStandard; }
  void SetStandard(StringView v) { FStandard = String(v); }
  // The location set from the registry, else Standard.
  const String& Location() const { return FLocation.empty() ? FStandard : FLocation; }
  void SetLocation(StringView v) { FLocation = String(v); }
  TQZGDERegistryType RegType() const { return FRegType; }
  void SetRegType(TQZGDERegistryType v) { FRegType = v; }

 private:
  String FLocation;
  String FID;
  String FCaption;
  String FDescription;
  String FStandard;
  TQZGDERegistryType FRegType = rtUnknown;
};

class TQZGDEFolderList : public TQZDEOwnedList<TQZGDEFolder> {
 public:
  // Appends a new folder and returns it.
  TQZGDEFolder& New();
  void Clear() { FItems.clear(); }
  // The first folder with that id (ignoring case); none when missing.
  TQZGDEFolder* Find(StringView aId) const;
  // The folder's expanded location with a trailing "/", then aRelFileName
  // ("\" becomes "/"). Empty (not even aRelFileName) for an unknown id.
  String GetLocation(StringView aId, StringView aRelFileName) const;
  // IsStandard of the first folder with that id; False when there is none.
  bool IsStandard(StringView aId) const;
};

class TQZGDESession {
 public:
  TQZGDESession();
  // Disconnects, then frees the environment.
  ~TQZGDESession();
  TQZGDESession(const TQZGDESession&) = delete;
  TQZGDESession& operator=(const TQZGDESession&) = delete;

  // ---- Configuration, folders, options (uQZDESession.cpp) ----

  // Empties the lists, folders, registry places, names and connected-
  // database fields, and the environment's dictionary.
  void Clear();
  // Disconnects, clears, then reads the configuration file; a relative path
  // resolves against the host program's folder. Raises Exception
  // "Konfiguration: <path> nicht gefunden." when the file does not exist.
  void LoadConfig(StringView aCfgFile);
  // Folder locations from the registry, then the environment from the data
  // dictionary in the shared folder. False (after an error box) when the
  // dictionary file is missing.
  bool LoadSettings();
  // Stores every folder's location in its registry place.
  void SaveSettings();
  // Fills DataBases: the folders below the shared "db" folder (names
  // beginning with "$" left out), then "<name>@<server>" of every list file.
  void InitDataBases();
  // Reads "options.ini" of the shared folder; CR and LF come back from
  // "#$D" and "#$A". Empty when missing; errors are swallowed.
  String GetGlobalOption(StringView aSection, StringView aName);
  // Writes the encoded value and saves the file at once; returns the
  // encoded value, or empty when writing failed.
  String SetGlobalOption(StringView aSection, StringView aName, StringView aValue);
  // Asks to run the installation's update when a newer version of the host
  // program lies in the update folder; True when the update was started
  // (the caller then ends the program). Raises EQZDEError
  // "Fehler bei der Updateprüfung: ..." on any error.
  bool CheckUpdate();
  bool CheckUpdate(StringView aRelFileName, bool aShowDetails);
  // Shows the change-password dialog; True when the password was changed.
  bool ChangePassword(QWidget* aOwner);
  // Compares two dotted versions of up to four integer parts; >0 when a is
  // newer.
  static int32_t CompareVersions(StringView a, StringView b);

  // ---- Connect and disconnect (uQZDESessionConnect.cpp) ----

  // Creates the three database components and lets the environment open the
  // database and check the user; with aShowDialog the login dialog is shown
  // (up to three attempts). True only when the last attempt succeeded.
  // aOwner owns the dialog (may be null).
  bool ConnectDataBase(QWidget* aOwner, bool aShowDialog, StringView aDataBaseName, StringView aUserName,
                       StringView aPassword, bool aExclusive, TQZDEAccessLevel aAccesLevel, bool aParseCommandLine);
  // Reads "/autologon:<db>\%<user>\%<password>" switches of the host's
  // command line into the arguments; True when one was found. Sets the
  // library's command-line flag.
  bool ParseCommandLine(String& aDataBaseName, String& aUserName, String& aPassword);
  // Posts pending edits, closes and frees the three components.
  void DisconnectDataBase();
  bool Connected() const;
  // The quoted automatic-logon switch of the connected database (it holds
  // the password: never log it); empty without environment.
  String GetAutoLogonParamStr() const;

  // ---- Properties ----
  const String& Name() const { return FName; }
  void SetName(StringView v) { FName = String(v); }
  const String& Caption() const { return FCaption; }
  void SetCaption(StringView v) { FCaption = String(v); }
  const String& Description() const { return FDescription; }
  void SetDescription(StringView v) { FDescription = String(v); }
  const String& DD_FileName() const { return FDD_FileName; }
  void SetDD_FileName(StringView v) { FDD_FileName = String(v); }
  const String& FileName() const { return FFileName; }
  void SetFileName(StringView v) { FFileName = String(v); }
  TQZGDERegistrySettings& RegUser() const { return *FRegUser; }
  TQZGDERegistrySettings& RegApplication() const { return *FRegApplication; }
  TQZGDEFolderList& Folders() const { return *FFolders; }
  TStringList& DataBases() const { return *FDataBases; }
  // None before LoadSettings succeeded.
  TQZDEnvironment_QVL* Environment() const { return FEnvironment.get(); }
  const String& ConnectedDataBaseName() const { return FConnectedDataBaseName; }
  const String& ConnectedDataBaseLocation() const { return FConnectedDataBaseLocation; }
  TStringList& LruDefinitions() const { return *FLruDefinitions; }

 private:
  // The location of a database name: the name when it holds "@", else the
  // shared "db" folder's sub-folder; EQZDEError when the name leads out of
  // that folder ("../x").
  String DataBaseLocation(StringView aDataBaseName) const;
  // aRelName below the shared "db" folder; empty when it is not inside it.
  String FolderDataBaseLocation(StringView aRelName) const;
  // The login attempts of ConnectDataBase; returns the last result code.
  int32_t LogonWithDialog(QWidget* aOwner, String& aDataBaseName, String& aUserName, String& aPassword,
                          bool aExclusive, TQZDEAccessLevel aAccesLevel);
  int32_t LogonWithoutDialog(StringView aDataBaseName, StringView aUserName, StringView aPassword,
                             bool aExclusive, TQZDEAccessLevel aAccesLevel);
  void SetConnectedDataBase(StringView aDataBaseName);
  String OptionsFileName() const;

  String FName;
  std::unique_ptr<TQZGDERegistrySettings> FRegApplication;
  std::unique_ptr<TQZGDERegistrySettings> FRegUser;
  String FDD_FileName;
  String FCaption;
  String FDescription;
  std::unique_ptr<TQZGDEFolderList> FFolders;
  String FFileName;
  std::unique_ptr<TStringList> FDataBases;
  std::unique_ptr<TQZDEnvironment_QVL> FEnvironment;
  String FConnectedDataBaseName;
  String FConnectedDataBaseLocation;
  std::unique_ptr<TStringList> FLruDefinitions;
  // The three components of a connection (created by ConnectDataBase).
  std::unique_ptr<engine::components::TQvlDatabase> FRWDatabase;
  std::unique_ptr<engine::components::TQvlDatabase> FRODatabase;
  std::unique_ptr<engine::components::TQvlDatabase> FTempDatabase;
};

// ---- The library's session unit ----

// The host program's parameters (without the program name), or none to read
// them from /proc/self/cmdline. A test seam.
using TQZGDECommandLineSource = std::function<std::vector<String>()>;

// The library's one owner of its global session and of the flag that records
// whether the host's command line was parsed. StartUp clears the flag and
// creates the session; ShutDown frees it.
class TQZGDESessionUnit {
 public:
  TQZGDESessionUnit() = delete;

  static void StartUp();
  static void ShutDown();
  static bool Started();
  // The global session; raises EInvalidOperation outside StartUp/ShutDown.
  static TQZGDESession& Session();
  // Makes aSession the global session, freeing the one before.
  static void SetSession(std::unique_ptr<TQZGDESession> aSession);

  // False, and setting is ignored, while the unit is not started.
  static bool CommandLineParsed();
  static void SetCommandLineParsed(bool v);
  // The host program's parameters in order.
  static std::vector<String> CommandLineParams();
  static void SetCommandLineSource(TQZGDECommandLineSource aSource);
  // The host program's full file name (from /proc/self/exe); empty when
  // unknown.
  static String HostProgramFileName();
};

// The library's global session (TQZGDESessionUnit::Session).
TQZGDESession& QZGDESession();

// Starts the session unit for a scope (tests, library entry points). Starts
// nest: a host that started the unit keeps it after the scope.
class TQZGDESessionUnitScope {
 public:
  TQZGDESessionUnitScope() { TQZGDESessionUnit::StartUp(); }
  ~TQZGDESessionUnitScope() { TQZGDESessionUnit::ShutDown(); }
  TQZGDESessionUnitScope(const TQZGDESessionUnitScope&) = delete;
  TQZGDESessionUnitScope& operator=(const TQZGDESessionUnitScope&) = delete;
};

// Reads the parameters (without the program name) from /proc/self/cmdline.
std::vector<String> ReadHostCommandLineParams();

}  // namespace framework

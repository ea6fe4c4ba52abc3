// The global session's configuration: registry places, folders, the
// configuration file, the data environment, the database list and the
// update check; and the library's session unit that owns the session.
#include "framework/session/uQZDESession.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <climits>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/client/components/QvlDatabase.h"
#include "framework/data/uQZDEClassesXml.h"
#include "framework/rtl/SystemUtils.h"
#include "framework/xml/Xpath.h"
#include "platform/os/File.h"
#include "platform/os/Path.h"
#include "platform/rtl/Format.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/QtText.h"
#include "platform/xml/XmlDocument.h"

namespace framework {

namespace {

using platform::os::ExcludeTrailingPathDelimiter;
using platform::os::ExtractFileDir;
using platform::os::ExtractFileName;
using platform::os::FileExists;
using platform::os::IncludeTrailingPathDelimiter;
using platform::os::NormalizePath;
using platform::rtl::SameText;
using platform::rtl::StringToUtf8;
using platform::rtl::Utf8ToString;
using platform::xml::TXmlDocument;

using platform::ui::ToQString;

// The library's own exceptions carry their text as a String; for others what() is read as UTF-8.
String MessageOf(const std::exception& e) {
  if (const auto* own = dynamic_cast<const platform::rtl::Exception*>(&e)) return own->Message();
  return Utf8ToString(e.what());
}

}  // namespace

// ---------------------------------------------------------- registry places

void TQZGDERegistrySettings::SetRootFromString(StringView aStr) {
  // Any text other than HKEY_LOCAL_MACHINE, including an empty or misspelt one, selects the
  // current user's root.
  FRoot = SameText(aStr, u"HKEY_LOCAL_MACHINE") ? platform::os::HKEY_LOCAL_MACHINE : platform::os::HKEY_CURRENT_USER;
}

void TQZGDERegistrySettings::Clear() {
  FKey.clear();
  FRoot = platform::os::HKEY_CURRENT_USER;
}

String TQZGDERegistrySettings::DelimitedKey() const {
  // Ensures exactly one added separator: key "Software\App" and sub-key "Ui" give
  // "Software\App\Ui", and a key already ending in a backslash is used as it is.
  if (!FKey.empty() && FKey.back() == u'\\') return FKey;
  return FKey + u'\\';
}

String TQZGDERegistrySettings::KeyPath(StringView aSubKey) const { return DelimitedKey() + String(aSubKey); }

String TQZGDERegistrySettings::GetString(StringView aSubKey, StringView aName, StringView aStdValue) const {
  platform::os::TRegistry reg;
  reg.SetRootKey(FRoot);
  // The default stands in only for a key that cannot be opened or a missing value. A value that
  // exists but is empty is returned empty.
  if (reg.OpenKey(KeyPath(aSubKey), true) && reg.ValueExists(aName)) return reg.ReadString(aName);
  return String(aStdValue);
}

void TQZGDERegistrySettings::LoadString(StringView aSubKey, StringView aName, String& aValue) const {
  platform::os::TRegistry reg;
  reg.SetRootKey(FRoot);
  // Unlike GetString this takes no default: aValue is overwritten in either case and becomes empty
  // when the key cannot be opened.
  aValue = reg.OpenKey(KeyPath(aSubKey), true) ? reg.ReadString(aName) : String();
}

int32_t TQZGDERegistrySettings::GetInt(StringView aSubKey, StringView aName, int32_t aStdValue) const {
  // The default goes in twice, as text for a missing value and as number for a text that is not an
  // integer, so both cases return aStdValue.
  return platform::rtl::StrToIntDef(GetString(aSubKey, aName, platform::rtl::IntToStr(aStdValue)), aStdValue);
}

void TQZGDERegistrySettings::LoadInt(StringView aSubKey, StringView aName, int32_t& aValue) const {
  String text;
  LoadString(aSubKey, aName, text);
  // Text that is not an integer, or an unopened key, gives 0; the number aValue held before is
  // lost.
  aValue = platform::rtl::StrToIntDef(text, 0);
}

void TQZGDERegistrySettings::SaveString(StringView aSubKey, StringView aName, StringView aValue) const {
  platform::os::TRegistry reg;
  reg.SetRootKey(FRoot);
  // Reading falls back quietly, but a failed save raises, so that the caller learns the setting
  // was not stored.
  if (!reg.OpenKey(KeyPath(aSubKey), true))
    throw platform::os::ERegistryException(
        platform::rtl::Format(u"Registry key \"%s\" cannot be created", {KeyPath(aSubKey)}));
  reg.WriteString(aName, aValue);
}

void TQZGDERegistrySettings::SaveInt(StringView aSubKey, StringView aName, int32_t aValue) const {
  // Numbers are stored as text, which is the form GetInt and LoadInt parse.
  SaveString(aSubKey, aName, platform::rtl::IntToStr(aValue));
}

// ------------------------------------------------------------------ folders

String TQZGDEFolder::ParsedLocation() const { return ExpandShellFolderPlaceholders(Location()); }

bool TQZGDEFolder::IsStandard() const {
  // Both sides are expanded first, so a location written with a placeholder equals the same folder
  // spelt out. Case is ignored, but a trailing separator on one side only counts as a difference.
  return SameText(ParsedLocation(), ExpandShellFolderPlaceholders(FStandard));
}

TQZGDEFolder& TQZGDEFolderList::New() { return Append(std::make_unique<TQZGDEFolder>()); }

// Ids compare without regard to case, and the first match wins when an id occurs twice. The
// pointer stays owned by the list and must not be kept across a Clear.
TQZGDEFolder* TQZGDEFolderList::Find(StringView aId) const {
  for (const auto& folder : FItems)
    if (SameText(folder->ID(), aId)) return folder.get();
  return nullptr;
}

String TQZGDEFolderList::GetLocation(StringView aId, StringView aRelFileName) const {
  const TQZGDEFolder* folder = Find(aId);
  // An unknown id gives an empty string instead of a bare relative name; InitDataBases relies on
  // this to recognise an unconfigured shared folder.
  if (folder == nullptr) return {};
  return IncludeTrailingPathDelimiter(NormalizePath(folder->ParsedLocation())) + NormalizePath(aRelFileName);
}

bool TQZGDEFolderList::IsStandard(StringView aId) const {
  // An unknown id counts as not standard.
  const TQZGDEFolder* folder = Find(aId);
  return folder != nullptr && folder->IsStandard();
}

// ------------------------------------------------------------------ session

TQZGDESession::TQZGDESession()
    : FRegApplication(std::make_unique<TQZGDERegistrySettings>()),
      FRegUser(std::make_unique<TQZGDERegistrySettings>()),
      FFolders(std::make_unique<TQZGDEFolderList>()),
      FDataBases(std::make_unique<TStringList>()),
      FLruDefinitions(std::make_unique<TStringList>()) {}

TQZGDESession::~TQZGDESession() {
  try {
    DisconnectDataBase();
  } catch (...) {
    // A destructor never throws; the components are freed below regardless.
  }
  // The environment outlives the three database components below, so it has to let go of them
  // before they are freed.
  if (FEnvironment) FEnvironment->SetDataBases(nullptr, nullptr, nullptr);
  FRWDatabase.reset();
  FRODatabase.reset();
  FTempDatabase.reset();
  FEnvironment.reset();
}

// Resets the configuration, the database list and the environment's content, but keeps the
// environment object, the database components and FFileName.
void TQZGDESession::Clear() {
  FDataBases->Clear();
  FFolders->Clear();
  FRegApplication->Clear();
  FRegUser->Clear();
  FLruDefinitions->Clear();
  FName.clear();
  FDD_FileName.clear();
  FCaption.clear();
  FDescription.clear();
  FConnectedDataBaseName.clear();
  FConnectedDataBaseLocation.clear();
  if (FEnvironment) FEnvironment->Clear();
}

void TQZGDESession::LoadConfig(StringView aCfgFile) {
  // Comes before Clear, which wipes the name and location of the connected database. Both run
  // before aCfgFile is checked, so a failed load leaves the session without the earlier
  // configuration.
  DisconnectDataBase();
  Clear();
  // System calls end a path at the first zero character, so a name containing one would address a
  // different file.
  if (aCfgFile.find(u'\0') != StringView::npos)
    throw platform::rtl::EArgumentException(u"Illegal characters in path.");
  const String host = TQZGDESessionUnit::HostProgramFileName();
  const String cfg = NormalizePath(aCfgFile);
  String path;
  // A relative name is resolved against the host program's folder, not the working directory: for
  // a host /opt/app/bin/tool, "app.xml" becomes /opt/app/bin/app.xml. Absolute names, or an
  // unknown host, go straight to ExpandFileName.
  if (!host.empty() && (cfg.empty() || cfg.front() != u'/'))
    path = platform::os::ExpandFileName(IncludeTrailingPathDelimiter(ExtractFileDir(host)) + cfg);
  else
    path = platform::os::ExpandFileName(cfg);
  if (!FileExists(path)) throw platform::rtl::Exception(u"Konfiguration: " + path + u" nicht gefunden.");

  // Set once the file is known to exist, but before it is parsed; an error while reading the XML
  // leaves the new name in place.
  FFileName = path;
  const platform::xml::IXmlDocument doc = TXmlDocument::LoadFromFile(platform::os::ResolvePath(path));
  const IXmlNode root = doc->DocumentElement();
  FName = ddxml::ChildText(root, u"name");
  FCaption = ddxml::ChildText(root, u"caption");
  FDescription = ddxml::ChildText(root, u"description");
  FDD_FileName = ddxml::AttributeText(ddxml::ChildElement(root, u"dd"), u"filename");
  for (const IXmlNode& node : ddxml::ChildElements(ddxml::ChildElement(root, u"folders"), u"folder")) {
    // The folder is in the list from here on, while its fields are still being filled. Its
    // location is not part of this file; LoadSettings fetches it from the registry.
    TQZGDEFolder& folder = FFolders->New();
    folder.SetID(ddxml::AttributeText(node, u"id"));
    folder.SetCaption(ddxml::ChildText(node, u"caption"));
    folder.SetDescription(ddxml::ChildText(node, u"description"));
    folder.SetStandard(ddxml::ChildText(node, u"standard"));
    // Any other text gives rtUnknown. LoadSettings and SaveSettings skip such a folder, so its
    // location is neither read nor written.
    const String regType = ddxml::AttributeText(node, u"regtype");
    folder.SetRegType(SameText(regType, u"application") ? rtApplication
                      : SameText(regType, u"user")      ? rtUser
                                                        : rtUnknown);
  }
  const IXmlNode registry = ddxml::ChildElement(root, u"registry");
  const IXmlNode application = ddxml::ChildElement(registry, u"application");
  // These two registry places have to be set before LoadSettings and SaveSettings, which look up
  // the folder locations beneath them.
  FRegApplication->SetRootFromString(ddxml::AttributeText(application, u"root"));
  FRegApplication->SetKey(ddxml::AttributeText(application, u"key"));
  const IXmlNode user = ddxml::ChildElement(registry, u"user");
  FRegUser->SetRootFromString(ddxml::AttributeText(user, u"root"));
  FRegUser->SetKey(ddxml::AttributeText(user, u"key"));
}

bool TQZGDESession::LoadSettings() {
  // Needs the folders and registry places from LoadConfig. Each location is stored directly under
  // the configured key, with the folder's id as value name; a missing value gives an empty
  // location.
  for (const auto& folder : *FFolders) {
    if (folder->RegType() == rtApplication)
      folder->SetLocation(FRegApplication->GetString(u"", folder->ID(), u""));
    else if (folder->RegType() == rtUser)
      folder->SetLocation(FRegUser->GetString(u"", folder->ID(), u""));
  }
  // With no folder "shared" configured this is empty, and the message below appears as for a
  // missing file.
  const String dd = FFolders->GetLocation(u"shared", FDD_FileName);
  if (!FileExists(dd)) {
    platform::ui::MessageDlg(
        u"Die Datei: " + dd + u" ist nicht vorhanden. Möglicherweise sind die Ordner nicht konfiguriert.",
        platform::ui::TMsgDlgType::mtError, {platform::ui::TMsgDlgBtn::mbOK});
    // Returns before the environment is replaced, so one loaded earlier and its connection stay in
    // use, although the folder locations have already been read anew.
    return false;
  }
  // A new environment must not inherit components the old one was using.
  DisconnectDataBase();
  // A missing folder stays empty rather than becoming the root folder.
  FEnvironment = std::make_unique<TQZDEnvironment_QVL>(dd, FFolders->GetLocation(u"shared", u""),
                                                       FFolders->GetLocation(u"private", u""));
  FEnvironment->SetPreferredPublicScope(qzdeShared);
  FEnvironment->Load();
  // The shared scope set above is the starting point. The option is asked for only after Load, and
  // nothing but the text "1" switches to the database instance.
  if (GetGlobalOption(u"Global", u"UseDbInstances") == u"1") FEnvironment->SetPreferredPublicScope(qzdeDbInstance);
  return true;
}

void TQZGDESession::SaveSettings() {
  // Writes Location, not ParsedLocation, so placeholders survive in the registry and are expanded
  // anew on each use. A failing write raises and leaves the remaining folders unsaved.
  for (const auto& folder : *FFolders) {
    if (folder->RegType() == rtApplication)
      FRegApplication->SaveString(u"", folder->ID(), folder->Location());
    else if (folder->RegType() == rtUser)
      FRegUser->SaveString(u"", folder->ID(), folder->Location());
  }
}

// Builds the list from two sources below the shared "db" folder: each sub-folder is a database
// named after it, and each XML file describes one on a server. Without that folder the list stays
// empty.
void TQZGDESession::InitDataBases() {
  FDataBases->Clear();
  const String dbDir = FFolders->GetLocation(u"shared", u"db");
  if (dbDir.empty() || !platform::os::DirectoryExists(dbDir)) return;
  std::vector<String> folders;
  ListSubFolders(dbDir, folders, true);
  for (const String& folder : folders) {
    // ListSubFolders returns full paths. The trailing separator has to go first, because the file
    // name behind it would be empty.
    const String name = ExtractFileName(ExcludeTrailingPathDelimiter(folder));
    // Folders whose name starts with "$" are not offered as databases.
    if (!name.empty() && name.front() != u'$') FDataBases->Add(name);
  }
  std::vector<String> files;
  ListFiles(IncludeTrailingPathDelimiter(dbDir) + u"*.xml", files, true);
  for (const String& file : files) {
    // The try lies inside the loop so that one bad file costs only its own entry.
    try {
      // ListFiles returns bare names, unlike ListSubFolders, so the folder is put in front again.
      const platform::xml::IXmlDocument doc =
          TXmlDocument::LoadFromFile(IncludeTrailingPathDelimiter(dbDir) + file);
      const String server = TXPath::SelectNodeText(doc->DocumentElement(), u"/connection/server");
      // A file sales.xml whose server element reads "srv1" is listed as "sales@srv1".
      FDataBases->Add(platform::os::ChangeFileExt(file, u"") + u"@" + server);
    } catch (const std::exception&) {
      // An unreadable list file is left out.
    }
  }
}

// Positive when a is newer, negative when b is, 0 when equal; the value is the difference of the
// first differing part. Parts compare as numbers, so "1.10" against "1.9" gives 10 - 9 = 1, where
// a text comparison would put "1.9" ahead.
int32_t TQZGDESession::CompareVersions(StringView a, StringView b) {
  auto split = [](StringView text) {
    std::vector<String> parts;
    String part;
    for (const char16_t c : text) {
      if (c == u'.') {
        parts.push_back(std::move(part));
        // A moved-from string has an unspecified value, so it is emptied before the next part is
        // collected.
        part.clear();
      } else {
        part += c;
      }
    }
    // The last part has no dot behind it and is added here; an empty text yields one empty part,
    // which counts as 0.
    parts.push_back(std::move(part));
    parts.resize(std::max<size_t>(parts.size(), 4));
    return parts;
  };
  const std::vector<String> pa = split(a);
  const std::vector<String> pb = split(b);
  for (size_t i = 0; i < 4; ++i) {
    // Parts that are not integers count as 0. The 64-bit type keeps the subtraction from
    // overflowing: 2147483647 - (-1) is 2147483648, which is then limited to INT32_MAX.
    const int64_t va = platform::rtl::StrToIntDef(pa[i], 0);
    const int64_t vb = platform::rtl::StrToIntDef(pb[i], 0);
    if (va != vb) return va > vb ? static_cast<int32_t>(std::min<int64_t>(va - vb, INT32_MAX))
                                 : static_cast<int32_t>(std::max<int64_t>(va - vb, INT32_MIN));
  }
  return 0;
}

bool TQZGDESession::CheckUpdate() {
  // Checks the running program itself and asks the short question without version numbers.
  return CheckUpdate(ExtractFileName(TQZGDESessionUnit::HostProgramFileName()), false);
}

bool TQZGDESession::CheckUpdate(StringView aRelFileName, bool aShowDetails) {
  try {
    // The environment exists only after a successful LoadSettings; until then there is no update
    // folder to look in.
    if (!FEnvironment) return false;
    // The same relative name is used under the update folder and under the host program's folder,
    // so both must be laid out alike.
    const String rel = ExcludeTrailingPathDelimiter(NormalizePath(aRelFileName));
    const String updateFolder = IncludeTrailingPathDelimiter(FEnvironment->UpdateLocation());
    const String upd = updateFolder + rel;
    const String inst =
        IncludeTrailingPathDelimiter(ExtractFileDir(TQZGDESessionUnit::HostProgramFileName())) + rel;
    if (!FileExists(upd)) return false;
    TFileVersionInfo updInfo;
    TFileVersionInfo instInfo;
    // The results are not needed: a file without a version note leaves its record empty, which
    // compares as 0.0.0.0. An update without a note is therefore not offered over a normal
    // version, while an installed file without one is older than any positive version.
    GetFileVersionInfo(upd, updInfo);
    GetFileVersionInfo(inst, instInfo);
    platform::os::TDirEntry updEntry;
    platform::os::TDirEntry instEntry;
    // An update needs an installed counterpart, a higher version and a later modification time. A
    // higher version with an equal or older time is not offered, nor is a newer file with the same
    // version.
    if (!FileExists(inst) || CompareVersions(updInfo.FileVersion, instInfo.FileVersion) <= 0 ||
        !platform::os::GetFileInfo(upd, updEntry) || !platform::os::GetFileInfo(inst, instEntry) ||
        !(instEntry.ModifiedTime < updEntry.ModifiedTime))
      return false;

    const String question =
        aShowDetails
            ? platform::rtl::Format(u"Für %s wurde eine aktualisierte Version %s (installiert: %s) gefunden. Soll "
                                    u"die Anwendung beendet werden und das Update ausgeführt werden?",
                                    {QCoreApplication::applicationName().toStdU16String(), updInfo.FileVersion,
                                     instInfo.FileVersion})
            : String(u"Für die Anwendung wurde eine aktualisierte Version gefunden. Soll die Anwendung beendet "
                     u"werden und das Update ausgeführt werden?");
    // Any answer but Yes, including closing the dialog, leaves everything as it is.
    if (platform::ui::MessageDlg(question, platform::ui::TMsgDlgType::mtConfirmation,
                                 {platform::ui::TMsgDlgBtn::mbYes, platform::ui::TMsgDlgBtn::mbNo}) !=
        platform::ui::mrYes)
      return false;
    // The command runs directly with its arguments split as a command line
    // would be, never through a shell.
    const QStringList arguments = QProcess::splitCommand(ToQString(FEnvironment->UpdateCommandParamStr()));
    // The updater runs detached, so it survives the end of this program, and has the update folder
    // as working directory. Success means only that it was started.
    if (!QProcess::startDetached(ToQString(NormalizePath(FEnvironment->UpdateCommand())), arguments,
                                 ToQString(FEnvironment->UpdateLocation())))
      throw platform::rtl::Exception(u"Das Programm \"" + FEnvironment->UpdateCommand() +
                                     u"\" konnte nicht gestartet werden.");
    // This method does not end the application; true tells the caller that the updater is running
    // and that the user agreed to quit.
    return true;
  } catch (const std::exception& e) {
    // The start failure raised above passes through here too, so callers meet a single exception
    // type with one common prefix.
    throw EQZDEError(u"Fehler bei der Updateprüfung: " + MessageOf(e));
  }
}

// --------------------------------------------------------------- the unit

namespace {

// The unit's state: one per library, made by StartUp and freed by ShutDown.
struct TSessionUnitState {
  // Calls of StartUp not yet matched by ShutDown; the state is freed when it reaches 0.
  int StartCount = 0;
  // Null after SetSession was given null, and while ShutDown destroys the session; Session()
  // raises in both cases.
  std::unique_ptr<TQZGDESession> Session;
  bool CommandLineParsed = false;
  // When empty, CommandLineParams reads the host process's own arguments.
  TQZGDECommandLineSource CommandLineSource;
};

// Null means the unit is not started.
std::unique_ptr<TSessionUnitState> GSessionUnit;

TSessionUnitState& UnitState() {
  if (!GSessionUnit) throw platform::rtl::EInvalidOperation(u"The session unit is not started");
  return *GSessionUnit;
}

}  // namespace

void TQZGDESessionUnit::StartUp() {
  if (GSessionUnit) {
    ++GSessionUnit->StartCount;
    return;
  }
  // Built in a local and published last, so a session constructor that throws leaves the unit not
  // started instead of half set up.
  auto state = std::make_unique<TSessionUnitState>();
  state->StartCount = 1;
  state->CommandLineParsed = false;
  state->Session = std::make_unique<TQZGDESession>();
  GSessionUnit = std::move(state);
}

void TQZGDESessionUnit::ShutDown() {
  // A call without a started unit does nothing. After two StartUp calls the first ShutDown goes
  // from 2 to 1 and returns; the second reaches 0 and frees the state.
  if (!GSessionUnit || --GSessionUnit->StartCount > 0) return;
  // The session disconnects while the unit still answers its questions.
  GSessionUnit->Session.reset();
  GSessionUnit.reset();
}

bool TQZGDESessionUnit::Started() { return GSessionUnit != nullptr; }

TQZGDESession& TQZGDESessionUnit::Session() {
  TSessionUnitState& state = UnitState();
  if (!state.Session) throw platform::rtl::EInvalidOperation(u"The library has no global session");
  return *state.Session;
}

void TQZGDESessionUnit::SetSession(std::unique_ptr<TQZGDESession> aSession) {
  TSessionUnitState& state = UnitState();
  // The old session is destroyed only after the new one is in place, so code that its destructor
  // runs finds the new session when it asks for the global one.
  std::unique_ptr<TQZGDESession> old = std::move(state.Session);
  state.Session = std::move(aSession);
  old.reset();
}

bool TQZGDESessionUnit::CommandLineParsed() { return GSessionUnit && GSessionUnit->CommandLineParsed; }

void TQZGDESessionUnit::SetCommandLineParsed(bool v) {
  // A session used before the unit started has no flag to keep.
  if (GSessionUnit) GSessionUnit->CommandLineParsed = v;
}

std::vector<String> TQZGDESessionUnit::CommandLineParams() {
  // A source set by the library takes precedence; without one, or before StartUp, the parameters
  // come from the host process.
  if (GSessionUnit && GSessionUnit->CommandLineSource) return GSessionUnit->CommandLineSource();
  return ReadHostCommandLineParams();
}

void TQZGDESessionUnit::SetCommandLineSource(TQZGDECommandLineSource aSource) {
  // Raises when the unit is not started, unlike SetCommandLineParsed, which ignores the call then.
  UnitState().CommandLineSource = std::move(aSource);
}

String TQZGDESessionUnit::HostProgramFileName() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and cuts a long path without an error, so a completely filled
  // buffer is treated as cut off and gives an empty name, as a failure does.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<size_t>(n));
  return Utf8ToString(buffer);
}

TQZGDESession& QZGDESession() { return TQZGDESessionUnit::Session(); }

std::vector<String> ReadHostCommandLineParams() {
  // The system lists the arguments here, each ended by a zero byte. If the file cannot be opened,
  // bytes stays empty and no parameters are returned.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<String> params;
  size_t start = 0;
  bool first = true;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    // Covers a last argument without a closing zero byte.
    if (end == std::string::npos) end = bytes.size();
    // The first entry is the program name and is left out. Empty arguments are kept: "app", "-x"
    // and "" yield the two parameters "-x" and "".
    if (!first) params.push_back(Utf8ToString(std::string_view(bytes).substr(start, end - start)));
    first = false;
    start = end + 1;
  }
  return params;
}

}  // namespace framework

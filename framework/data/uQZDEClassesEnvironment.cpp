// The engine-independent data environment: loading the dictionary file and
// its additional files, the application data, document folders, the
// temporary folder and the message event.
#include <algorithm>

#include "framework/data/uQZDEClasses.h"
#include "framework/data/uQZDEClassesXml.h"
#include "framework/rtl/SystemUtils.h"
#include "platform/os/File.h"
#include "platform/os/Path.h"
#include "platform/os/TempDir.h"

namespace framework {

using namespace framework::ddxml;
using platform::os::IncludeTrailingPathDelimiter;
using platform::os::NormalizePath;
using platform::rtl::UpperCase;

namespace {

// Every occurrence of pattern in any case replaced; case mapping is per code
// point, so positions in the upper-case copy are positions in text.
String ReplaceTextAll(StringView text, StringView pattern, StringView replacement) {
  // An empty pattern is found at any position and would leave from where it is, so the loop below
  // would not end.
  if (pattern.empty()) return String(text);
  const String upperText = UpperCase(text);
  const String upperPattern = UpperCase(pattern);
  String out;
  size_t from = 0;
  // The search runs on the upper-case copy while the output is cut from text, so the parts outside
  // a match keep their case. In "/d=%UpdateLocation%" the 16-character placeholder is found at 3:
  // "/d=" is copied, the replacement follows, and from becomes 3 + 16 = 19, the end of the text.
  for (size_t at; (at = upperText.find(upperPattern, from)) != String::npos; from = at + pattern.size()) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
  }
  out.append(text.substr(from));
  return out;
}

// Child element names of "folders", in the order of TQZDEFolderLocation
// after qzdeBaseFolder.
constexpr const char16_t* kFolderElements[] = {u"listprint", u"mailmerge", u"filter", u"reports",
                                               u"exports",   u"counts",    u"pdfforms"};
// Slot 0 of Folders belongs to qzdeBaseFolder, hence the + 1. A location added to the enumeration
// without an element name here stops the build instead of shifting the folders.
static_assert(std::size(kFolderElements) + 1 == kFolderLocationCount);

}  // namespace

// Only stores the file name and the folders; nothing is read from disk before Load.
TQZDEnvironment::TQZDEnvironment(StringView aXMLDD, StringView aSharedFolder, StringView aPrivateFolder)
    : FXMLDD(aXMLDD),
      FStructure(std::make_unique<TQZDEDDStructure>(this)),
      FSharedFolder(aSharedFolder),
      FPrivateFolder(aPrivateFolder) {}

TQZDEnvironment::~TQZDEnvironment() = default;

// Missing elements are no error: ChildElement then gives an empty node, and ChildText on it gives
// an empty string. A file without "folders" therefore passes empty text for all seven locations.
void TQZDEnvironment::LoadApplicationInfo(const IXmlNode& aNode) {
  FAppName = ChildText(aNode, u"appname");
  FCompany = ChildText(aNode, u"company");
  FBitMapFile = ChildText(aNode, u"bitmapfile");
  const IXmlNode folders = ChildElement(aNode, u"folders");
  for (size_t i = 0; i < std::size(kFolderElements); ++i) {
    // "listprint" at i = 0 goes to Folders[1]; Folders[0] is not written here.
    Folders[i + 1] = ExpandShellFolderPlaceholders(ChildText(folders, kFolderElements[i]));
  }
  FStructure->Policies().Load(ChildElement(aNode, u"policies"));
  const IXmlNode update = ChildElement(aNode, u"update");
  FUpdateLocation = ChildText(update, u"location");
  const IXmlNode command = ChildElement(update, u"command");
  // Text() needs a real node, so a missing "command" is caught here, while AttributeText below
  // accepts an empty node itself.
  FUpdateCommand = command ? command->Text() : String();
  FUpdateCommandParamStr = AttributeText(command, u"parameter");
}

// The structure takes over the table and the caller gets only a reference to it, so the caller
// must not delete it.
TQZDEDDTable& TQZDEnvironment::NewTable(StringView aTableName) {
  auto table = std::make_unique<TQZDEDDTable>(FStructure.get());
  table->SetTableName(aTableName);
  return FStructure->Add(std::move(table));
}

// Whatever standard exception occurs while parsing or loading becomes an EQZDEError that names the
// file; the original reason is not passed on. Values set before the failure are not rolled back.
void TQZDEnvironment::LoadFile(StringView aFileName, bool aIsAdditional) {
  try {
    const platform::xml::IXmlDocument doc = platform::xml::TXmlDocument::LoadFromFile(aFileName);
    const IXmlNode root = doc->DocumentElement();
    // Application data comes from the main file alone, so an additional file cannot replace the
    // folders, policies or update settings.
    if (!aIsAdditional) LoadApplicationInfo(ChildElement(root, u"application"));
    FStructure->Load(ChildElement(root, u"tables"), aIsAdditional);
  } catch (const std::exception&) {
    throw EQZDEError(u"Die DD-Modell Informationen konnten nicht aus: \"" + String(aFileName) +
                     u"\" geladen werden.");
  }
}

// The old structure is emptied first, then the main file is loaded, then the additional ones,
// which rely on that order to add to the main dictionary.
void TQZDEnvironment::Load() {
  Clear();
  LoadFile(FXMLDD, false);

  // Additional files "<name>.*<ext>" beside the main file, in name order.
  const String mainFile = NormalizePath(FXMLDD);
  const String folder = platform::os::ExtractFilePath(mainFile);
  const String mainName = platform::os::ExtractFileName(mainFile);
  const String ext = platform::os::ExtractFileExt(mainName);
  // "dd/model.xml" gives the folder "dd/", the extension ".xml" and the pattern "model.*.xml",
  // which takes in "model.extra.xml".
  const String pattern = platform::os::ChangeFileExt(mainName, u"") + u".*" + ext;
  std::vector<platform::os::TDirEntry> entries;
  // A main file given without a folder is looked up beside the working directory as "."; the names
  // found are still loaded without a prefix.
  platform::os::ListDirectory(folder.empty() ? String(u".") : folder, pattern, entries);
  std::vector<String> names;
  for (const auto& entry : entries) {
    if (!entry.IsDirectory && entry.Name != mainName) names.push_back(entry.Name);
  }
  // A directory listing has no order to rely on; sorting makes the load order repeatable. It
  // compares text, so "model.10.xml" comes before "model.2.xml".
  std::sort(names.begin(), names.end());
  for (const String& name : names) LoadFile(folder + name, true);
}

// The application name, folders and update settings stay as they are until the next main file
// overwrites them.
void TQZDEnvironment::Clear() { FStructure->Clear(); }

// Running SQL needs an engine, which this class does not have, so this method and the next two
// refuse every call.
int32_t TQZDEnvironment::ExecSQL(StringView) { throw EQZDEError(u"Ungültige Implementierung"); }

void TQZDEnvironment::OpenQuery(StringView, platform::data::TDataSet*, bool) {
  throw EQZDEError(u"Ungültige Implementierung");
}

Variant TQZDEnvironment::GetScalar(StringView, StringView) { throw EQZDEError(u"Ungültige Implementierung"); }

String TQZDEnvironment::QuoteObject(StringView aString) { return u"\"" + String(aString) + u"\""; }

// With a handler set, errors go to it too and the call returns normally. Without one, only
// ddmtError raises an exception; other messages are dropped.
void TQZDEnvironment::DoMessage(TQZDEMessageType aType, StringView aMessage) {
  if (FOnMessage) {
    FOnMessage(aType, String(aMessage));
  } else if (aType == ddmtError) {
    throw platform::rtl::Exception(String(aMessage));
  }
}

// The path is base, "def/", the optional subfolder, then the configured location: "/srv/app" with
// subfolder "x" and location "reports" gives "/srv/app/def/x/reports". aDataBaseLocationFolder
// matters only for qzdeDbInstance.
String TQZDEnvironment::GetFolder(TQZDEFolderScope aScope, TQZDEFolderLocation aFolder,
                                  StringView aDataBaseLocationFolder, StringView aSubFolder,
                                  bool aAutoCreate) const {
  StringView base;
  switch (aScope) {
    case qzdeShared: base = FSharedFolder; break;
    case qzdeDbInstance: base = aDataBaseLocationFolder; break;
    case qzdePrivate: base = FPrivateFolder; break;
  }
  String result = IncludeTrailingPathDelimiter(NormalizePath(base)) + u"def/";
  if (!aSubFolder.empty()) result += IncludeTrailingPathDelimiter(NormalizePath(aSubFolder));
  result += NormalizePath(Folders.at(static_cast<size_t>(aFolder)));
  if (aAutoCreate) platform::os::ForceDirectories(result);
  return result;
}

String TQZDEnvironment::GetTempFolder() {
  // The folder is requested once and remembered, so later calls get the same one.
  if (FTempFolder.empty()) FTempFolder = platform::os::GetPrivateTempDir();
  return FTempFolder;
}

String TQZDEnvironment::UpdateLocation() const {
  // The configured location is taken as relative to the shared folder; if it is empty, the result
  // is the shared folder itself.
  return NormalizePath(IncludeTrailingPathDelimiter(FSharedFolder) + FUpdateLocation);
}

String TQZDEnvironment::UpdateCommand() const {
  // The placeholder stays in FUpdateCommand and is filled in on each call, so the result follows
  // the current shared folder.
  return ReplaceTextAll(FUpdateCommand, u"%updatelocation%", UpdateLocation());
}

String TQZDEnvironment::UpdateCommandParamStr() const {
  return ReplaceTextAll(FUpdateCommandParamStr, u"%updatelocation%", UpdateLocation());
}

}  // namespace framework

// The host's parameters for the accident-report add-on: the parameter text
// of name=value lines turned into fields and back, the selection as an SQL
// value list, the check of the host's add-on interface level, and the base
// of the add-on's main form, which the host's window owns.
#pragma once

#include <cstdint>

#include <QDialog>

#include "platform/rtl/String.h"
#include "platform/rtl/StringList.h"

namespace brenvard {

using platform::rtl::String;
using platform::rtl::StringView;
using platform::rtl::TStringList;

class TTXAddOnInterface {
 public:
  TTXAddOnInterface() = default;

  // CR LF separated name=value lines; names ignore case, a missing name
  // reads as empty. Written in a fixed order: empty fields give no line,
  // "addonlevel" is always there. The text holds the password.
  String AsString() const;
  void SetAsString(StringView Value);

  // The selection as the value list of an IN predicate: each item in single
  // quotes (inner ones doubled), joined by "," without blanks.
  String CurrentSelectionAsString() const;

  // True when the host's level is above 1. Otherwise asks whether to look
  // for an update of the host (opening the update page on Yes, when one is
  // configured) and returns false.
  bool CheckAddOnLevel() const;
  // The host's update page: the environment variable BRENVARD_UPDATE_URL;
  // empty when it is not set (then nothing opens).
  static String UpdateURL();

  TStringList& CurrentSelection() { return FCurrentSelection; }
  const TStringList& CurrentSelection() const { return FCurrentSelection; }
  const String& CurrentSelectedGuid() const { return FCurrentSelectedGuid; }
  void SetCurrentSelectedGuid(StringView v) { FCurrentSelectedGuid = String(v); }
  const String& CurrentDataBase() const { return FCurrentDataBase; }
  void SetCurrentDataBase(StringView v) { FCurrentDataBase = String(v); }
  const String& CurrentPassword() const { return FCurrentPassword; }
  void SetCurrentPassword(StringView v) { FCurrentPassword = String(v); }
  const String& CurrentUserName() const { return FCurrentUserName; }
  void SetCurrentUserName(StringView v) { FCurrentUserName = String(v); }
  const String& AppConfigFile() const { return FAppConfigFile; }
  void SetAppConfigFile(StringView v) { FAppConfigFile = String(v); }
  const String& Table() const { return FTable; }
  void SetTable(StringView v) { FTable = String(v); }
  const String& AddOnConfigFile() const { return FAddOnConfigFile; }
  void SetAddOnConfigFile(StringView v) { FAddOnConfigFile = String(v); }
  int32_t AddOnLevel() const { return FAddOnLevel; }
  void SetAddOnLevel(int32_t v) { FAddOnLevel = v; }

 private:
  TStringList FCurrentSelection;
  String FCurrentSelectedGuid;
  String FCurrentDataBase;
  String FCurrentPassword;
  String FCurrentUserName;
  String FAppConfigFile;
  String FTable;
  String FAddOnConfigFile;
  int32_t FAddOnLevel = 0;
};

// Base of an add-on's main form: a dialog whose parent is the window active
// when it is made (the host's), so the host's window owns it.
class TTXAddOnForm : public QDialog {
 public:
  TTXAddOnForm();
};

}  // namespace brenvard

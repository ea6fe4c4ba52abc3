// The dialog that creates the installation's first database: a folder below
// the shared "db" folder, connected as system user, with every table of the
// data dictionary.
#pragma once

#include "addons/db_maintenance/ufoDB_Check.h"

class QLabel;
class QLineEdit;

namespace tolmund {

// "Neue Datenbank anlegen".
class TfoDB_New : public TfoDB_Dialog {
 public:
  TfoDB_New();
  ~TfoDB_New() override;

  QLabel* lbDBName;
  QLineEdit* edDBName;

  // Creates the database named in edDBName; raises when its folder exists
  // already or cannot be made.
  void btnCheckClick() override;
};

}  // namespace tolmund

// A fresh directory database opened through the handle interface, for the
// tests of the relation, full-text and table-definition functions.
#pragma once

#include <gtest/gtest.h>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngStartup.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::handles_test {

class HandleDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SessHdl = QvlCreateSession(nullptr);
    ASSERT_GT(SessHdl, 0);
    ASSERT_EQ(QvlSessCreateDatabase(SessHdl, 0, Db.c_str(), 0, 1, nullptr), 0);
    ASSERT_EQ(QvlSessOpenDb(SessHdl, Db.c_str(), nullptr, nullptr, 40960, 0), 0);
  }

  TQvlCatalog& Catalog() { return *GetLocalSessionByHdl(SessHdl)->Catalog(); }

  TQvlEngineLibraryScope Library;
  catalog_test::TFolder Folder;
  const String Db = Folder.Dir + u"db";
  int16_t SessHdl = 0;
};

}  // namespace engine::handles_test

// Table-component tests: a database component named "TableDb" on a fresh
// directory database of its own, and table components on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine/client/components/QvlDataSetTable.h"
#include "engine/client/components/QvlDatabase.h"
#include "engine/client/components/QvlEngStartup.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::components::table_test_support {

class TTableDatabaseTest : public ::testing::Test {
 protected:
  TTableDatabaseTest() {
    Database.SetDatabaseName(u"TableDb");
    Database.SetLocation(Folder.Dir + u"db");
    Database.CreateDatabase();
    Database.Open();
  }

  // A closed table component on the table Name of the database.
  std::unique_ptr<TQvlTable> NewTable(const String& Name) {
    auto table = std::make_unique<TQvlTable>();
    table->SetDatabaseName(u"TableDb");
    table->SetTableName(Name);
    return table;
  }

  TQvlEngineLibraryScope Library;
  catalog_test::TFolder Folder;
  TQvlDatabase Database;
};

}  // namespace engine::components::table_test_support

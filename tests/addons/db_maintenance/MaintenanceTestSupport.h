// For the maintenance add-on's tests: the add-on's state started around each
// test on Qt's offscreen platform (with the UI layer's scripted boxes).
#pragma once

#include <gtest/gtest.h>

#include "addons/db_maintenance/LibraryState.h"
#include "tests/platform/ui/UiTestSupport.h"

namespace qvl_maintenance_test {

class TMaintenanceTest : public testing::Test {
 protected:
  TMaintenanceTest() { tolmund::StartUp(); }
  ~TMaintenanceTest() override { tolmund::ShutDown(); }
};

}  // namespace qvl_maintenance_test

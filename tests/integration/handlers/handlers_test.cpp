// The control API's component handlers, driven through the real orvik_bus against real components.
#include <gtest/gtest.h>

#include "fixtures/bus_program.h"

namespace {

using orvik::testing::BusProgram;

class Handlers : public ::testing::Test {
 protected:
  BusProgram bus{ORVIK_BUS_PROGRAM, ORVIK_TEST_PACKAGES};
};

TEST_F(Handlers, RedisLifeCycle) {
  ASSERT_TRUE(bus.start());
  EXPECT_EQ(bus.post("/reinitialize", R"({"name":"redis"})").status, 200);
  EXPECT_EQ(bus.post("/start", R"({"name":"redis"})").status, 200);
  EXPECT_EQ(bus.post("/status", R"({"name":"redis"})").body, "running");
  EXPECT_EQ(bus.post("/stop", R"({"name":"redis"})").status, 200);
  EXPECT_EQ(bus.post("/status", R"({"name":"redis"})").body, "stopped");
  EXPECT_EQ(bus.post("/uninstall", R"({"name":"redis"})").status, 200);
}

}  // namespace

// bridgeInUse in a process of its own: nothing but a bridge handed out sets it.
#include "cmd/launcher/engine/bridge.hpp"

#include <gtest/gtest.h>

#include "cmd/launcher/engine/login.hpp"
#include "testpeers/devserver/server.hpp"

namespace launcher {
namespace {

TEST(BridgeInUse, SetByTheFirstBridgeOnly) {
  ASSERT_FALSE(bridgeInUse.load());
  auto srv = devserver::server::start({});
  ASSERT_TRUE(srv) << srv.error().text();
  auto client = newServerClient((*srv)->origin(), false);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->login(kt::background(), devserver::demoUser, devserver::demoPassword));

  ASSERT_TRUE((*srv)->setSwitch("road", "refuse"));
  EXPECT_EQ((*client)->bridgeConfig(kt::background()), "");
  EXPECT_FALSE(bridgeInUse.load());

  (*srv)->resetSwitches();
  EXPECT_NE((*client)->bridgeConfig(kt::background()), "");
  EXPECT_TRUE(bridgeInUse.load());
}

}  // namespace
}  // namespace launcher

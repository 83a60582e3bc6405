// The base fixture of the namespace tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "netns_support.hpp"

namespace quelvane::netns {

// Skips unless the process may create network namespaces, then moves it into
// a fresh one with the loopback interface up.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN) to create network namespaces";
    }
    const std::string error = enterFreshNamespace();
    if (error.rfind("cannot create", 0) == 0) GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
  }
};

}  // namespace quelvane::netns

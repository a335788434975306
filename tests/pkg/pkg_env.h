// A test fixture whose home directory, sources file and configuration directory lie in a
// fresh temporary directory, so that no test reads or writes the real home.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "temp_dir.h"

namespace qel::testing {

class PkgEnv : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string home = tmp.path();
    std::string qelDir = home + "/.qel";
    std::string pluginDir = home + "/.qel/plugin";

    void SetUp() override {
        setenv("HOME", home.c_str(), 1);
        setenv("QEL_SOURCES", (qelDir + "/sources.list").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        unsetenv("QEL_CONFIRM");
        unsetenv("QEL_GITHUB_TOKEN");
        unsetenv("QEL_PROGRESS");
    }
};

}  // namespace qel::testing

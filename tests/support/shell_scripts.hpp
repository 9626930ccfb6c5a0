#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace trovalex::testing {

// A signed-in session store in the test's folder and a "node" that runs the script it is given with /bin/sh,
// so that a test writes the pipeline or the live clipper as a shell script playing its part. NODE_OPTIONS is
// set while the test runs, so that a test can show the program keeps it from its scripts.
class ShellScripts : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes that "node" at `relative` in the test's folder and answers its path.
  std::filesystem::path write_shell_node(const std::string& relative) const;

  TempDir dir;
};

}  // namespace trovalex::testing

/*
 * Gives a test its own session store and a shell-backed node, then clears the store and
 * NODE_OPTIONS.
 */
#include "support/shell_scripts.hpp"

#include <stdlib.h>

#include "session/session_store.hpp"

namespace trovalex::testing {

void ShellScripts::SetUp() {
  set_session_store(SessionStore(dir / "config"));
  ASSERT_TRUE(session_store()->save_session_token(" tok-1 "));
  ::setenv("NODE_OPTIONS", "--inspect", 1);
}

void ShellScripts::TearDown() {
  set_session_store(std::nullopt);
  ::unsetenv("NODE_OPTIONS");
}

std::filesystem::path ShellScripts::write_shell_node(const std::string& relative) const {
  // exec keeps the process id the caller started, and the quoted "$@" keeps arguments containing
  // spaces whole.
  const auto node = dir.write(relative, "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  std::filesystem::permissions(node, std::filesystem::perms::owner_all);
  return node;
}

}  // namespace trovalex::testing

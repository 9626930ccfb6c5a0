// What a start checks and needs before anything of the program's areas: the configuration compiled in, a
// thread with a big stack, and the folder of the running executable.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/result.hpp"

namespace trovalex {

// Checks the configuration compiled into the program (its version must read major.minor.patch).
Result<void> build_configuration();

// Runs `fn` on a thread of its own with a stack of `stack_bytes` and waits for it.
Result<void> run_on_big_stack(std::size_t stack_bytes, const std::function<Result<void>()>& fn);

// The folder of the running executable, when the system tells it.
std::optional<std::filesystem::path> executable_folder();

}  // namespace trovalex

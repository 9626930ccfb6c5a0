// Cloud mode: the switch kept on the service and in cloud.json (which also records the clips already
// sent), the status the page shows, and the lock and flags shared with the sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/blocking_pool.hpp"
#include "core/result.hpp"

namespace trovalex {

class Host;

// Held around every read-modify-write and every locked read of cloud.json.
std::mutex& cloud_lock();
// True while a sender runs.
extern std::atomic<bool> cloud_sender_running;
// Set by a sender start that found another one running.
extern std::atomic<bool> cloud_rescan_requested;

std::filesystem::path cloud_file_path(const std::filesystem::path& data_dir);
// A line for each clip sent keeps the file to a few hundred kilobytes; past this, it is not one the program
// wrote, and it counts as unreadable.
inline constexpr std::uint64_t kCloudFileCeiling = 16 * 1024 * 1024;

// The file's object, or the default content when it is missing, unreadable, invalid or not an object.
nlohmann::json read_cloud_file(const std::filesystem::path& data_dir);

// The written form: two-space indentation, keys in byte order, no final newline.
std::string cloud_file_text(const nlohmann::json& file);

// Writes the whole object through a unique temporary sibling renamed over cloud.json.
Result<void> write_cloud_file(const std::filesystem::path& data_dir, const nlohmann::json& file);

// {"enabled", "sending", "sent"} of a file object.
nlohmann::json cloud_status_of(const nlohmann::json& file);

// Switches the local state and answers the status of what cloud.json holds afterwards (the earlier state
// when the write failed).
nlohmann::json set_cloud_enabled(const std::filesystem::path& data_dir, bool enabled);

nlohmann::json read_cloud_status(const std::filesystem::path& data_dir);

// The code of a refusal: a text top-level "code", else a text "/error/code", else from the status.
std::string cloud_error_code(std::uint16_t status, const std::optional<nlohmann::json>& body);

// {base}/api/desktop/v1/cloud followed by `path`.
std::string cloud_api_url(const std::string& path);

// Starts a sender on one of `threads` and returns at once. The pool is one the host outlives (the
// application state's): the sender emits to the host until its end.
void spawn_cloud_sender(BlockingPool& threads, const std::filesystem::path& data_dir, Host& host);

// The work of cloud_set: tells the service, switches the local state, starts a sender on `threads` when on.
nlohmann::json cloud_set_enabled(BlockingPool& threads, const std::filesystem::path& data_dir, Host& host,
                                 bool enabled);

// cloud_state, cloud_set, cloud_sync.
std::vector<CommandSpec> cloud_command_specs();

}  // namespace trovalex

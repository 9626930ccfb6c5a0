// What identifies this computer to the service: the SHA-256 of the machine identifier, the platform name
// and the architecture name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trovalex {

// Lower-case hexadecimal SHA-256 of `text`.
std::string sha256_hex(std::string_view text);

// The device identifier for a machine identifier (empty when none could be read).
std::string device_id_for(const std::string& machine_id);

// The machine identifier: the first line of the first readable file of `sources`, trimmed; empty when none.
std::string read_machine_id(const std::vector<std::filesystem::path>& sources = {"/etc/machine-id",
                                                                                 "/var/lib/dbus/machine-id"});

// The device identifier, computed once per process.
const std::string& get_device_id();

}  // namespace trovalex

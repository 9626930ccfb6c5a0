// Fake outside programs for tests: shell scripts that record their arguments and play a scenario.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace trovalex::testing {

// Writes an executable script at `path` (through a new file, so a replaced script is a new file).
inline std::filesystem::path write_tool(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  const std::filesystem::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(temporary.c_str(), 0755);
  std::filesystem::rename(temporary, path);
  return path;
}

// A fake yt-dlp. It appends one line to "<name>.version-calls" beside itself for each "--version" call and
// answers with `version_body`; any other call records its arguments, one a line, in "<name>.args", finds
// the run's token ($token, from "-o") and output folder ($out, from "-P"), and plays `scenario`.
inline std::filesystem::path write_fake_yt_dlp(const std::filesystem::path& path, const std::string& scenario,
                                               const std::string& version_body = "echo 2025.11.12\n") {
  std::string body = "me=\"$0\"\n";
  body += "if [ \"$1\" = --version ]; then\n  echo x >> \"$me.version-calls\"\n";
  body += version_body;
  body += "  exit 0\nfi\n";
  body += "printf '%s\\n' \"$@\" > \"$me.args\"\n";
  body +=
      "prev=\nfor a in \"$@\"; do\n  case \"$prev\" in\n    -o) token=\"${a%%.*}\" ;;\n    -P) out=\"$a\" "
      ";;\n";
  body += "  esac\n  prev=\"$a\"\ndone\n";
  body += scenario;
  return write_tool(path, body);
}

// Scenario lines of the fake yt-dlp.
inline std::string yt_info(const std::string& json_text) {
  return "printf '%s_INFO %s\\n' \"$token\" '" + json_text + "'\n";
}
inline std::string yt_progress(const std::string& fields) {
  return "printf '%s_PROGRESS " + fields + "\\n' \"$token\"\n";
}
// Writes the run's final file (and a leftover fragment), then names the file.
inline std::string yt_file(const std::string& ext = "mp4") {
  return "printf 'video' > \"$out/$token." + ext + "\"\nprintf 'frag' > \"$out/$token.f1.part\"\n" +
         "printf '%s_FILE %s\\n' \"$token\" \"$out/$token." + ext + "\"\n";
}

inline std::vector<std::string> read_lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// True when the process has ended (gone, or a zombie nobody reaped yet).
inline bool process_gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Waits up to `timeout` for `done`.
template <typename Fn>
bool wait_until(Fn done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace trovalex::testing

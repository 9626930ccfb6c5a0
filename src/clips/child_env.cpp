/*
 * Prepares what a child process is started with: its environment as a set of edits, the check of
 * its script against an expected digest, and the test for well-formed ids. In the edits a string
 * sets a variable and std::nullopt marks one that gets no value. child_environment() puts the
 * edits together: it writes those that depend on the kind of child, then has set_gateway_env() and
 * set_model_env() add theirs to the same map.
 */
#include "clips/child_env.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/regular_file.hpp"
#include "core/service_config.hpp"
#include "core/utf8.hpp"
#include "pipeline_digest.hpp"
#include "session/device_identity.hpp"

namespace trovalex {

namespace {

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// Takes 1 to 80 ASCII letters, digits, '_' or '-'. Dots and slashes are refused, so an id used as
// a file name cannot lead to another folder; the bytes of an accented letter in UTF-8 fall outside
// the ranges too.
bool is_valid_id(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  for (char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string expected_pipeline_digest([[maybe_unused]] const EnvLookup& env) {
#ifdef TROVALEX_TEST_HOOKS
  // Compiled in for test builds alone; an empty value counts as not set.
  if (auto digest = env("TROVALEX_TEST_PIPELINE_DIGEST"); digest && !digest->empty()) return *digest;
#endif
  return kPipelineDigest;
}

Result<void> verify_pipeline_script(const std::filesystem::path& path, const std::string& expected_digest) {
  // The script is about a megabyte; one many times that size cannot be ours and is not read.
  constexpr std::uint64_t kScriptCeiling = 64ULL * 1024 * 1024;
  auto bytes = read_regular_file(path, kScriptCeiling);
  // Must come before the general failure below: a file over the ceiling exists but is not the
  // expected one, so it gets the same message as a wrong digest, not "introuvable".
  if (!bytes && bytes.failure().system_error == EFBIG)
    return make_error("installation modifiée : réinstallez Trovalex");
  if (!bytes) return make_error("pipeline introuvable : réinstallez Trovalex");
  if (sha256_hex(*bytes) != expected_digest)
    return make_error("installation modifiée : réinstallez Trovalex");
  return {};
}

unsigned worker_thread_count(unsigned logical_processors) {
  // hardware_concurrency() gives 0 when it cannot tell. Half the processors, from 1 to 4: 0 and 1
  // give 1, 6 gives 3, 16 gives 4.
  if (logical_processors == 0) logical_processors = 2;
  return std::clamp(logical_processors / 2, 1u, 4u);
}

void set_gateway_env(EnvEdits& env) {
  env["TROVALEX_GATEWAY_URL"] = get_service_base_url();
}

void set_model_env(EnvEdits& env, const RuntimePaths& paths, unsigned logical_processors,
                   const std::optional<std::string>& inherited_path) {
  // Cleared before anything is set, so that a value inherited from the user's environment never
  // stands in for a model or tool not found below. The names that are found get their value back
  // further down; DEEPSEEK_API_KEY does not.
  for (const char* name :
       {"YUNET_MODEL_PATH", "FACE_MODEL_PATH", "ASD_MODEL_PATH", "SEGMENTER_MODEL_PATH", "YAMNET_MODEL_PATH",
        "YAMNET_THREADS", "DEEPSEEK_API_KEY", "WHISPER_BIN", "WHISPER_MODEL_PATH", "FACE_THREADS",
        "SEGMENTER_THREADS", "LIVE_SEMANTIC_DIR", "TROVALEX_FACES_BIN"}) {
    env[name] = std::nullopt;
  }
  const std::string threads = std::to_string(worker_thread_count(logical_processors));
  for (const char* name : {"FACE_THREADS", "SEGMENTER_THREADS", "YAMNET_THREADS"})
    env[name] = threads;

  if (paths.assets_dir) {
    env["ASSETS_DIR"] = paths.assets_dir->string();
    const auto models = *paths.assets_dir / "models";
    const std::pair<const char*, const char*> files[] = {{"YUNET_MODEL_PATH", "yunet.onnx"},
                                                         {"FACE_MODEL_PATH", "face-detector.onnx"},
                                                         {"ASD_MODEL_PATH", "light-asd.onnx"},
                                                         {"SEGMENTER_MODEL_PATH", "selfie-segmenter.onnx"},
                                                         {"YAMNET_MODEL_PATH", "yamnet.onnx"}};
    for (const auto& [name, file] : files) {
      // A missing model leaves its variable cleared, rather than naming a file that is not there.
      if (is_file(models / file)) env[name] = (models / file).string();
    }
    // Program and model go together: with either one missing, neither variable is set.
    if (paths.whisper && is_file(models / "whisper.bin")) {
      env["WHISPER_BIN"] = paths.whisper->string();
      env["WHISPER_MODEL_PATH"] = (models / "whisper.bin").string();
    }
    if (is_file(models / "live-semantic" / "model.bin"))
      env["LIVE_SEMANTIC_DIR"] = (models / "live-semantic").string();
  }

  if (paths.faces) env["TROVALEX_FACES_BIN"] = paths.faces->string();

  if (paths.ffmpeg_dir) {
    // The media tools' folder first; a folder whose name holds the separator cannot be put in PATH.
    const std::string folder = paths.ffmpeg_dir->string();
    // PATH has no way to escape ':', so "/opt/a:b" would be read as "/opt/a" and "b". FFMPEG_PATH
    // below holds a single path and is set in both cases.
    if (folder.find(':') == std::string::npos) {
      std::string path = folder;
      path += ':';
      path += inherited_path.value_or("");
      env["PATH"] = std::move(path);
    }
    env["FFMPEG_PATH"] = (*paths.ffmpeg_dir / "ffmpeg").string();
  }
}

EnvEdits child_environment(ChildKind kind, const RuntimePaths& paths, const std::optional<std::string>& token,
                           bool online) {
  EnvEdits env;
  env["DESKTOP_DATA_DIR"] = paths.data_dir.string();
  if (kind == ChildKind::PipelineJob || kind == ChildKind::LiveClipper)
    env["TROVALEX_H264_ENCODER"] = std::string("platform");
  // Without a token no edit is made for this name.
  if (token) env["TROVALEX_SESSION_TOKEN"] = utf8::trim(*token);
  env["TROVALEX_DEVICE_ID"] = get_device_id();
  // These two kinds follow `online`; an edit preview gets "0" even when online, and any other kind
  // gets no edit for this name.
  if (kind == ChildKind::PipelineJob || kind == ChildKind::LiveClipper)
    env["TROVALEX_AI"] = std::string(online ? "1" : "0");
  if (kind == ChildKind::EditPreview) env["TROVALEX_AI"] = std::string("0");
  set_gateway_env(env);
  // Node.js reads extra options from this variable; those of the user's shell would otherwise
  // change how a Node child runs.
  env["NODE_OPTIONS"] = std::nullopt;
  // Takes this process's own PATH, which set_model_env() puts after the media tools' folder.
  set_model_env(env, paths, std::thread::hardware_concurrency(), system_env("PATH"));
  return env;
}

}  // namespace trovalex

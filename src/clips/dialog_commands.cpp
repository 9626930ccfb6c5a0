/*
 * Connects the page's three file commands to the host's native dialogs. Each handler builds a
 * dialog request from the optional label, asks the host, and answers with path text in JSON. The
 * export also copies the file to the chosen target before it answers. dialog_command_specs
 * declares the arguments that the handlers read, so the two must stay in step.
 */
#include "clips/dialog_commands.hpp"

#include "clips/dialog_names.hpp"
#include "clips/export_copy.hpp"
#include "core/utf8.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// A chosen path as the page sees it: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  return utf8::sanitize(path.native());
}

OpenDialogRequest open_request(const std::optional<std::string>& label, bool multiple) {
  OpenDialogRequest request;
  request.filters = {video_filter(label)};
  request.multiple = multiple;
  return request;
}

Result<json> pick_source(CommandContext& ctx) {
  const auto chosen = ctx.host.open_file_dialog(open_request(ctx.args.opt_text("label"), false));
  // An empty choice is an answer, not an error: the page gets null.
  if (chosen.empty()) return json(nullptr);
  return json(path_text(chosen.front()));
}

Result<json> pick_sources(CommandContext& ctx) {
  // Starts as an array so that choosing nothing yields [] here, where pick_source yields null.
  json paths = json::array();
  for (const auto& path : ctx.host.open_file_dialog(open_request(ctx.args.opt_text("label"), true)))
    paths.push_back(path_text(path));
  return paths;
}

Result<json> export_file(CommandContext& ctx) {
  SaveDialogRequest request;
  request.suggested_name = default_video_file_name(ctx.args.opt_text("name"));
  // Only "mp4" is offered, matching the ".mp4" ending that default_video_file_name gives the
  // suggested name.
  request.filters = {FileFilter{clean_dialog_label(ctx.args.opt_text("label")), {"mp4"}}};
  const auto target = ctx.host.save_file_dialog(request);
  // Null means no target was chosen and nothing was copied; a copy that fails is reported as
  // "export_failed" instead.
  if (!target) return json(nullptr);
  if (!export_copy(ctx.args.text("from"), *target)) return make_error("export_failed");
  return json(path_text(*target));
}

}  // namespace

FileFilter video_filter(const std::optional<std::string>& label) {
  FileFilter filter{clean_dialog_label(label), {}};
  for (std::string_view extension : kVideoExtensions)
    filter.extensions.emplace_back(extension);
  return filter;
}

// "from" is the one argument not marked optional; a missing label or name falls back to "Video" or
// "clip.mp4".
std::vector<CommandSpec> dialog_command_specs() {
  return {
      {"pick_source",
       CommandKind::Async,
       {{"label", convert::text, ArgPresence::optional}},
       StateAccess::none,
       pick_source},
      {"pick_sources",
       CommandKind::Async,
       {{"label", convert::text, ArgPresence::optional}},
       StateAccess::none,
       pick_sources},
      {"export_file",
       CommandKind::Async,
       {{"from", convert::text},
        {"name", convert::text, ArgPresence::optional},
        {"label", convert::text, ArgPresence::optional}},
       StateAccess::none,
       export_file},
  };
}

}  // namespace trovalex

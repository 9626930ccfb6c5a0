/*
 * Ties the publishing commands to the code that does their work. A clip's request is read once as
 * an argument check and again in the handler, which then locates the clip, publishes it and turns
 * the records into the reply.
 */
#include "publish/publish_commands.hpp"

#include "clips/library.hpp"
#include "core/app_state.hpp"
#include "publish/account_connect.hpp"
#include "publish/clip_locator.hpp"
#include "publish/publication_api.hpp"
#include "publish/publish_clip.hpp"

namespace trovalex {

using nlohmann::json;

namespace {

// The parsed request is thrown away: this reading only refuses bad input early, and publish_clip
// parses the argument again.
Result<json> publish_request_arg(const JsonNode& node) {
  TRY_ASSIGN([[maybe_unused]] PublishRequest checked, read_publish_request(node));
  return kept_as_sent();
}

// The clip is looked up before anything else, so nothing reaches the service for a clip that cannot go.
Result<json> publish_clip(CommandContext& ctx) {
  TRY_ASSIGN(PublishRequest request, read_publish_request(JsonNode{ctx.args.get("request"), "", nullptr}));
  const auto& data_dir = ctx.state->paths.data_dir;
  TRY_ASSIGN(LocatedClip clip, locate_finished_clip(read_library_projects(data_dir), data_dir,
                                                    request.project_id, request.clip_index));
  // Returns only when the last post is finished or given up. Three posts can spend about 900 s in
  // follow-ups alone, besides their uploads.
  TRY_ASSIGN(auto records, publish_local_clip(request, clip, ctx.host, system_publish_clock()));
  json posts = json::array();
  for (const auto& record : records)
    posts.push_back(progress_json(record));
  return json{{"posts", std::move(posts)}};
}

}  // namespace

std::vector<CommandSpec> publish_command_specs() {
  std::vector<CommandSpec> specs = {
      {"publish_clip",
       CommandKind::Async,
       {{"request", publish_request_arg}},
       StateAccess::needed,
       publish_clip},
      {"publish_status",
       CommandKind::Async,
       {{"postId", convert::text}},
       StateAccess::none,
       [](CommandContext& ctx) -> Result<json> { return fetch_post(ctx.args.text("postId")); }},
  };
  // The connection commands are declared apart and moved in here, so one list registers them all.
  for (auto& spec : connect_command_specs())
    specs.push_back(std::move(spec));
  return specs;
}

}  // namespace trovalex

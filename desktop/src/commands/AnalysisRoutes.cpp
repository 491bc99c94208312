// The analysis and recording commands: the router's side of the commands over
// the library bridge (analysis/AnalysisCommands.h). A video to read and a
// folder to write into pass the path policy; the results files the commands
// create are granted to the front-end, which reads them back.
#include "analysis/AnalysisCommands.h"
#include "commands/Commands.h"

namespace kvdesk {

namespace {

analysis::AnalysisEnv env_for(Context& ctx) {
  analysis::AnalysisEnv env;
  env.data_dir = [&ctx] { return ctx.paths.data_dir(); };
  env.check_path = [&ctx](const std::string& path) { return ctx.policy.check(path); };
  env.created_file = [&ctx](const fs::path& file) { ctx.policy.grant_file(file); };
  return env;
}

using Command = nlohmann::json (*)(const nlohmann::json&, const analysis::AnalysisEnv&);

Handler handler(Command command) {
  return [command](const Args& args, Context& ctx) -> nlohmann::json { return command(args.json(), env_for(ctx)); };
}

}  // namespace

void install_analysis_commands(CommandRouter& router) {
  router.handle("initialize_sdk", handler(&analysis::initialize_sdk));
  router.handle("process_live_frame", handler(&analysis::process_live_frame));
  router.handle("calibrate_baseline", handler(&analysis::calibrate_baseline));
  router.handle("prepare_analysis", handler(&analysis::prepare_analysis));
  router.handle("run_video_analysis", handler(&analysis::run_video_analysis));
  router.handle("abort_sdk_processing", handler(&analysis::abort_sdk_processing));
  router.handle("start_recording", handler(&analysis::start_recording));
  router.handle("stop_recording", handler(&analysis::stop_recording));
}

}  // namespace kvdesk

/*
 * Holds the list of backend command names and connects the router to the code behind them.
 * install_commands() first declares the names from the table, then calls one install function per
 * command area, and each of those adds its handlers to the same router. The configuration goes to
 * the shell commands alone.
 */
#include "commands/Commands.h"

namespace kvdesk {

const std::vector<std::string>& command_table() {
  static const std::vector<std::string> table = {
      // analysis and recording
      "initialize_sdk", "process_live_frame", "calibrate_baseline", "prepare_analysis", "run_video_analysis",
      "start_recording", "stop_recording", "abort_sdk_processing",
      // media tools
      "extract_frame_timestamps", "extract_face_thumbnail", "reencode_video_fps", "splice_video",
      // local accounts
      "save_account_info", "verify_password", "update_password", "get_all_accounts", "set_remembered_email",
      "get_remembered_email", "factory_reset_backend",
      // session files, dialogs and the report window
      "save_face_snapshot", "get_face_image_path", "open_report_window", "get_session_path", "get_session_duration",
      "select_analysis_file", "select_multiple_files", "get_bulk_output_folder", "save_session_permanently",
      "save_spliced_csv", "read_text_file", "get_csv_data", "read_video_binary", "delete_file",
      "open_privacy_settings"};
  return table;
}

void install_commands(CommandRouter& router, const Config& config) {
  // Comes before the install calls, so the names are known to the router by the time handlers are
  // attached.
  for (const auto& name : command_table()) router.declare(name);
  install_account_commands(router);
  install_session_commands(router);
  install_shell_commands(router, config);
  // One line per further command file:
  install_analysis_commands(router);
  install_media_commands(router);
}

}  // namespace kvdesk

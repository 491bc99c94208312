// The backend's command set.
//
// install_commands() declares the whole command table (so every name answers,
// even before its handler exists) and then lets each command file install its
// handlers. A new command file:
//   1. defines one of the install functions declared below (or a new one
//      declared here) in its own .cpp in this folder (the build picks up every
//      .cpp here), calling router.handle("<name>", handler) per command;
//   2. adds its one call to install_commands() in Commands.cpp.
#pragma once

#include "core/CommandError.h"
#include "core/CommandRouter.h"
#include "core/Context.h"

namespace kvdesk {

// The command table: every backend command name, in table order.
const std::vector<std::string>& command_table();

// Declares the table and installs every handler (and the allowed shell
// services of the configuration).
void install_commands(CommandRouter& router, const Config& config);

// Command files.
void install_account_commands(CommandRouter& router);                      // local accounts
void install_session_commands(CommandRouter& router);                      // session files, dialogs, report window
void install_shell_commands(CommandRouter& router, const Config& config);  // version, updater, restart
void install_analysis_commands(CommandRouter& router);                     // analysis and recording (library bridge)
void install_media_commands(CommandRouter& router);                        // media tools through FFmpeg

// Start-up: restores the remembered account as the signed-in user when it
// still exists in the vault (the front-end restores its session the same way).
void restore_remembered_sign_in(Context& ctx);

}  // namespace kvdesk

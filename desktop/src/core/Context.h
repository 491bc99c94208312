// The application context every command receives: configuration, folders,
// shared state, the path policy, events and the host's services.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "core/AppPaths.h"
#include "core/AppState.h"
#include "core/Config.h"
#include "core/EventHub.h"
#include "core/PathPolicy.h"
#include "core/Platform.h"
#include "core/Updater.h"

namespace kvdesk {

class Context {
 public:
  // Builds the context from the configuration: folders resolved from the
  // environment, the path policy rooted at the application folders (the
  // account files and the web view's storage refused), the updater installing
  // into `install_dir`.
  Context(Config config, std::filesystem::path install_dir, AppPaths::EnvLookup env = {});

  Config config;
  AppPaths paths;
  AppState state;
  PathPolicy policy;
  EventHub events;
  Updater updater;

  // The host's services; set once by the host before any command runs.
  void set_windows(WindowService* w) { windows_ = w; }
  void set_dialogs(DialogService* d) { dialogs_ = d; }
  void set_process(ProcessService* p) { process_ = p; }
  // Runs work on the main (user-interface) thread, where the host's event loop
  // runs, without waiting for it. Throws CommandError with the host's text when
  // it cannot be dispatched (no event loop).
  void dispatch_to_main(std::function<void()> work) const;
  void set_main_dispatcher(std::function<void(std::function<void()>)> d) { dispatcher_ = std::move(d); }

  WindowService& windows() const;
  DialogService& dialogs() const;
  ProcessService& process() const;

  // Serialises read-modify-write of the account files within the process
  // (a folder lock serialises it across processes).
  std::mutex account_mutex;

 private:
  WindowService* windows_ = nullptr;
  DialogService* dialogs_ = nullptr;
  ProcessService* process_ = nullptr;
  std::function<void(std::function<void()>)> dispatcher_;
};

// File names of the account files in the application data folder.
inline constexpr const char* kVaultFile = "account_vault.json";
inline constexpr const char* kRememberFile = "remember_me.txt";

}  // namespace kvdesk

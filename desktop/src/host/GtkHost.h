// The native host: one GTK 3 window with a WebKitGTK 4.1 web view per window
// label, the front-end served from inside the program through the secure
// custom scheme "ombrix:" (unknown paths answer the page, so "/report" works),
// web storage kept in the application data folder and shared by both windows,
// camera and microphone requests of our own pages granted, and native file
// dialogs. Local media (fileUrl) come from the media-only loopback server
// (/asset with byte ranges under the path policy), because WebKitGTK's media
// player cannot read a custom scheme.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/Assets.h"
#include "core/CommandRouter.h"
#include "core/Context.h"
#include "core/WorkerPool.h"

namespace kvdesk {

inline constexpr const char* kPageScheme = "ombrix";

// Native open/save dialogs (GtkFileChooserNative), run on the main loop.
class GtkDialogs : public DialogService {
 public:
  // parent: the window to attach dialogs to (may answer nullptr).
  explicit GtkDialogs(std::function<GtkWindow*()> parent = {});
  std::optional<std::vector<std::string>> open_files(const std::vector<DialogFilter>& filters, bool multiple) override;
  std::optional<std::string> save_file(const std::vector<DialogFilter>& filters,
                                       const std::string& default_name) override;

 private:
  std::function<GtkWindow*()> parent_;
};

class GtkHost : public WindowService {
 public:
  // media_base: "http://127.0.0.1:PORT" of the media-only server; media_token its token.
  GtkHost(Context& ctx, const CommandRouter& router, const Assets& assets, WorkerPool& workers, bool trace,
          std::string media_base, std::string media_token);
  ~GtkHost() override;

  // Creates the web context and the windows created at start ("main").
  void start();
  // Runs the event loop until the last window has closed.
  void run();
  // Ends the event loop (closing every window).
  void quit();

  GtkWindow* main_window() const;

  // WindowService (callable from any thread).
  bool exists(const std::string& label) override;
  void focus(const std::string& label) override;
  void create(const WindowSpec& spec) override;
  void emit(const std::string& label, const std::string& event, const nlohmann::json& payload) override;
  void close(const std::string& label) override;

  struct Window;

 private:
  void create_on_main(const WindowSpec& spec);
  void on_destroyed(const std::string& label);

  static void serve_page(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);

  Context& ctx_;
  const CommandRouter& router_;
  const Assets& assets_;
  WorkerPool& workers_;
  bool trace_;
  std::string media_base_;
  std::string media_token_;
  WebKitWebContext* web_context_ = nullptr;
  std::string page_csp_;
  std::string bridge_script_;
  std::map<std::string, std::unique_ptr<Window>> windows_;  // main thread only
};

}  // namespace kvdesk

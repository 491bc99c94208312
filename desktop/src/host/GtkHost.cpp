/*
 * Shows the program's pages in GTK windows with WebKit views and connects their scripts to the
 * command router. start() prepares the web context, the page scheme and the bridge script before
 * it builds the first window, and run() then holds the main thread until the window map is empty.
 * A script message arrives on the main thread, runs as a command on a worker, and its answer is
 * posted back to the main loop; events reach the pages by the same kind of post. The window map
 * belongs to the main thread, so the window calls open to other threads go through run_on_main.
 */
#include "host/GtkHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/CommandError.h"
#include "core/Files.h"
#include "host/MainThread.h"

namespace kvdesk {
namespace generated {
extern const char* const kHostBridgeScript;
}
}  // namespace kvdesk

namespace kvdesk {

namespace {

std::string page_origin() { return std::string(kPageScheme) + "://localhost"; }

bool is_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  const std::string prefix = page_origin() + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, const std::string& mime, int status,
            const char* reason, const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  // The response takes over h, so it is not freed here. The stream is only referenced by the
  // response, and the caller still has to release its own reference.
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_text(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& text,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  // g_bytes_new copies the text, so the stream stays readable after the caller's string is gone.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish(request, stream, static_cast<gint64>(text.size()), "text/plain", status, reason, headers);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string js_string(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again. The placeholder must not be empty, since an empty one matches everywhere
  // and the loop would not end.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // File patterns are case-sensitive, so "mp4" is added as "*.mp4" and "*.MP4". An extension
      // without letters to raise gives the same text twice and is added once.
      std::string lower = "*." + ext, upper = "*." + ext;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      gtk_file_filter_add_pattern(filter, lower.c_str());
      if (upper != lower) gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes ownership
  }
}

}  // namespace

// ---------------------------------------------------------------------------
GtkDialogs::GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

// Answers nullopt when the user cancels and also when an accepted dialog yields no local path, so
// a returned list is not empty.
std::optional<std::vector<std::string>> GtkDialogs::open_files(const std::vector<DialogFilter>& filters,
                                                               bool multiple) {
  return run_on_main([&]() -> std::optional<std::vector<std::string>> {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, parent_ ? parent_() : nullptr,
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    add_filters(GTK_FILE_CHOOSER(dialog), filters);
    // This runs a nested main loop: the calling code waits here, but work posted to the main loop
    // and the web views go on being served while the dialog is open.
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::optional<std::vector<std::string>> out;
    if (response == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> paths;
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* n = names; n; n = n->next) {
        // The list and the names in it belong to the caller, so each name is copied and freed
        // here, and the list nodes are freed after the loop.
        paths.emplace_back(static_cast<char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
      if (!paths.empty()) out = std::move(paths);
    }
    g_object_unref(dialog);
    return out;
  });
}

std::optional<std::string> GtkDialogs::save_file(const std::vector<DialogFilter>& filters,
                                                 const std::string& default_name) {
  return run_on_main([&]() -> std::optional<std::string> {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, parent_ ? parent_() : nullptr,
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    add_filters(GTK_FILE_CHOOSER(dialog), filters);
    if (!default_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), default_name.c_str());
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::optional<std::string> out;
    if (response == GTK_RESPONSE_ACCEPT) {
      char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      // A chosen place without a local path gives null; the result then stays nullopt, just as for
      // a cancelled dialog.
      if (name) {
        out = std::string(name);
        g_free(name);
      }
    }
    g_object_unref(dialog);
    return out;
  });
}

// ---------------------------------------------------------------------------
struct GtkHost::Window {
  // Lets the static signal handlers, which receive only this struct as their data, reach the host.
  GtkHost* host = nullptr;
  std::string label;
  // GTK owns the top-level window, and the window owns the view placed in it; neither pointer here
  // holds a reference.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // This one is a reference of our own, released in on_destroyed.
  WebKitUserContentManager* ucm = nullptr;
  std::uint64_t subscription = 0;
};

GtkHost::GtkHost(Context& ctx, const CommandRouter& router, const Assets& assets, WorkerPool& workers, bool trace,
                 std::string media_base, std::string media_token)
    : ctx_(ctx),
      router_(router),
      assets_(assets),
      workers_(workers),
      trace_(trace),
      media_base_(std::move(media_base)),
      media_token_(std::move(media_token)) {
  // Reads the member because the parameter has already been moved from. The text is built once and
  // sent with each asset that serve_page delivers.
  page_csp_ = ctx_.config.csp_text(media_base_, "");
}

GtkHost::~GtkHost() {
  // The event callbacks keep a raw Window pointer and this host, so windows still in the map must
  // be unsubscribed before either goes away.
  for (auto& [label, w] : windows_) ctx_.events.unsubscribe(w->subscription);
  if (web_context_) g_object_unref(web_context_);
}

void GtkHost::start() {
  std::string data_dir, cache_dir;
  try {
    data_dir = ctx_.paths.webview_data_dir().string();
    cache_dir = ctx_.paths.webview_cache_dir().string();
  } catch (const CommandError&) {
  }
  // When the data folder cannot be determined, data_dir is still empty and the website data lives
  // in memory only, so web storage is lost at exit but the program starts.
  WebKitWebsiteDataManager* manager =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(web_context_, kPageScheme, &GtkHost::serve_page, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Browsers offer camera and microphone capture to secure contexts only, and a custom scheme does
  // not count as one until it is registered so.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  // These three values are the same for all windows and are filled in once. The @LABEL@
  // placeholder stays in the script until create_on_main replaces it for each window.
  bridge_script_ = replace_all(generated::kHostBridgeScript, "@PAGE_SCHEME@", kPageScheme);
  bridge_script_ = replace_all(bridge_script_, "@MEDIA_BASE@", media_base_);
  bridge_script_ = replace_all(bridge_script_, "@MEDIA_TOKEN@", media_token_);

  // Work posted from now on is queued for the loop that run() starts.
  main_loop_running().store(true);
  // Called directly because the loop does not run yet: run_on_main could queue the work and then
  // wait for a loop that starts only after start() has returned.
  create_on_main(ctx_.config.window("main"));
}

void GtkHost::run() {
  gtk_main();
  // Workers waiting in run_on_main look at this flag every 200 ms, so clearing it makes them give
  // up with an error instead of waiting for a loop that has ended.
  main_loop_running().store(false);
}

void GtkHost::quit() {
  post_to_main([this] {
    // The widgets are collected first because destroying one leads to on_destroyed, which erases
    // its map entry and would invalidate an iteration over windows_.
    std::vector<GtkWidget*> all;
    for (auto& [label, w] : windows_) all.push_back(w->window);
    for (auto* w : all) gtk_widget_destroy(w);
    // Covers a call made when no window is open, where no destroy handler runs to end the loop.
    if (windows_.empty()) gtk_main_quit();
  });
}

// Reads windows_ without posting, so it belongs on the main thread. The result is nullptr before
// the main window is created and after it is destroyed.
GtkWindow* GtkHost::main_window() const {
  auto it = windows_.find("main");
  return it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
}

void GtkHost::serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkHost*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  try {
    ServedAsset a = self->assets_.serve(path ? path : "/");
    // The bytes below point straight into the shared body without copying it. This heap-held
    // pointer keeps the body alive until the last user of the bytes is done, and the free function
    // then deletes it.
    auto* keep = new std::shared_ptr<const std::string>(a.body);
    GBytes* bytes = g_bytes_new_with_free_func(
        a.body->data(), a.body->size(), [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
        keep);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // Cuts off parameters: "text/html; charset=utf-8" becomes "text/html". Without a semicolon,
    // find gives npos and the whole text is kept. The full form still goes out in the Content-Type
    // header.
    std::string mime = a.mime.substr(0, a.mime.find(';'));
    finish(request, stream, static_cast<gint64>(a.body->size()), mime, 200, "OK",
           {{"Content-Security-Policy", self->page_csp_},
            {"Content-Type", a.mime},
            {"X-Content-Type-Options", "nosniff"},
            {"Cache-Control", a.is_page ? "no-store" : "max-age=3600"}});
    g_object_unref(stream);
    g_bytes_unref(bytes);
  } catch (const std::exception& e) {
    // The request has to be finished on failure too, or the page would wait for it, and a C++
    // exception must not travel up through WebKit's C code.
    finish_text(request, 500, "Internal Server Error", e.what());
  }
}

gboolean GtkHost::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
  auto* window = static_cast<Window*>(data);
  GtkHost* self = window->host;
  JSCContext* js = jsc_value_get_context(value);
  // The reply is sent after this handler has returned, so both objects need a reference of their
  // own until then.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // Has to be called exactly once per message, as the posted step gives back the two references
  // taken above. It may be called from any thread: the text is made where it is called, and the
  // script objects are touched on the main thread only.
  auto answer = [js, reply](const Outcome& outcome) {
    auto text = std::make_shared<const std::string>(outcome_text(outcome));
    post_to_main([js, reply, text] {
      JSCValue* v = jsc_value_new_string(js, text->c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };

  // The view could be showing a foreign page, so the address is checked for each message before
  // its content is read.
  if (!is_own_page(window->view)) {
    answer(Outcome{false, nullptr, "Not permitted", {}});
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  // A failed conversion gives null, which becomes an empty text that the parser rejects, so the
  // script still gets an answer.
  std::string text = raw ? raw : "";
  g_free(raw);
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    answer(Outcome{false, nullptr, std::string("Invalid message: ") + e.what(), {}});
    return TRUE;
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer(Outcome{false, nullptr, "Invalid message: no command", {}});
    return TRUE;
  }
  std::string command = message["cmd"].get<std::string>();
  // Arguments are optional: {"cmd":"x"} invokes x with an empty object.
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  // The job uses the host, the router and the context by reference, so all three must outlive the
  // jobs already queued. On a worker the command may itself use run_on_main without holding up the
  // main loop.
  self->workers_.submit([self, command = std::move(command), args = std::move(args), answer]() {
    answer(self->router_.invoke(command, args, self->ctx_));
  });
  // TRUE marks the message as handled, although its reply follows later from the worker.
  return TRUE;
}

void GtkHost::create_on_main(const WindowSpec& spec) {
  // A second window under the same label would replace the map entry and free a Window that signal
  // handlers still point to.
  if (windows_.count(spec.label)) throw CommandError("a window with label `" + spec.label + "` already exists");
  auto w = std::make_unique<Window>();
  w->host = this;
  w->label = spec.label;

  w->ucm = webkit_user_content_manager_new();
  const std::string script = replace_all(bridge_script_, "@LABEL@", spec.label);
  // Injected before the page's own scripts run, so they find the bridge ready. Frames inside the
  // page do not get it.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the name is registered so that no message can arrive without a handler. The
  // detail after "::" must equal the registered name.
  g_signal_connect(w->ucm, "script-message-with-reply-received::kvhost", G_CALLBACK(&GtkHost::on_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "kvhost", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // KV_DEVTOOLS counts as soon as it is set, even to an empty value.
  g_object_set(settings, "enable-media-stream", TRUE, "enable-mediasource", TRUE, "enable-media", TRUE,
               "media-playback-requires-user-gesture", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-developer-extras", std::getenv("KV_DEVTOOLS") != nullptr, nullptr);

  // The web context and the content manager can only be given at construction, hence g_object_new
  // with properties.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->ucm, "settings", settings, nullptr));
  g_object_unref(settings);

  // Camera and microphone (and listing the devices) for our own pages only.
  g_signal_connect(w->view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     const bool media = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) ||
                                        WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
                     // Other kinds of request are denied even for our own pages. Returning TRUE
                     // tells WebKit that the decision has been made here.
                     if (media && is_own_page(view))
                       webkit_permission_request_allow(request);
                     else
                       webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  // Our pages only; web links open in the user's browser.
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // Other decisions, such as those about responses, are left to WebKit's
                     // default handling.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     const std::string uri = webkit_uri_request_get_uri(req);
                     const std::string own = page_origin() + "/";
                     // rfind with position 0 is a prefix test. One of our own addresses requested
                     // in a new window does not qualify and ends at the ignore below, because
                     // windows are made through create_on_main.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(own, 0) == 0) {
                       webkit_policy_decision_use(decision);
                       return TRUE;
                     }
                     // Addresses with other schemes, "file:" for instance, are dropped without
                     // opening anything.
                     if (uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0) {
                       GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
                       gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, uri.c_str(),
                                              GDK_CURRENT_TIME, nullptr);
                     }
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     if (event == WEBKIT_LOAD_FINISHED && win->host->trace_) {
                       std::fprintf(stderr, "Window %s loaded %s\n", win->label.c_str(), webkit_web_view_get_uri(view));
                       std::fflush(stderr);
                     }
                   }),
                   w.get());
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     std::fprintf(stderr, "Window %s: the web process ended (%d); reloading\n", win->label.c_str(),
                                  static_cast<int>(reason));
                     // The window, its map entry and its subscription survive the loss of the web
                     // process; only the page starts again, without its in-memory state.
                     webkit_web_view_reload(view);
                   }),
                   w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  // The container takes over the view's floating reference, so the view goes away together with
  // the window.
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  // Closing "main" asks "report" to close as well; the main window's own close
  // goes ahead unchanged.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     if (win->label == "main") {
                       // Reached by a user's close and by gtk_window_close, but not by quit(),
                       // whose gtk_widget_destroy sends no delete-event.
                       auto it = win->host->windows_.find("report");
                       if (it != win->host->windows_.end()) gtk_window_close(GTK_WINDOW(it->second->window));
                     }
                     // FALSE lets GTK go on to destroy the window, which leads to on_destroyed.
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     win->host->on_destroyed(win->label);
                   }),
                   w.get());

  // Taken before w is moved into the map, as the event callback and the last calls here still need
  // the address.
  Window* raw = w.get();
  w->subscription =
      ctx_.events.subscribe(spec.label, [raw, this](const std::string& event, const nlohmann::json& payload) {
        // The payload is written as JSON and then quoted again, so the page receives {"a":1} as a
        // string to parse. The test in front makes the call do nothing in a page without the
        // dispatcher.
        const std::string script =
            "window.__KV_HOST_DISPATCH__ && window.__KV_HOST_DISPATCH__(" + js_string(event) + ", " +
            js_string(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + ");";
        // The label is copied and looked up again on the main thread because the window may close
        // before the posted step runs; the event is then dropped.
        const std::string label = raw->label;
        post_to_main([this, label, script] {
          auto it = windows_.find(label);
          if (it == windows_.end()) return;
          webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
        });
      });

  const std::string url = page_origin() + spec.url;
  windows_[spec.label] = std::move(w);
  gtk_widget_show_all(raw->window);
  webkit_web_view_load_uri(raw->view, url.c_str());
}

void GtkHost::on_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Must come before the erase, since the callback holds a raw pointer to the Window that the
  // erase frees.
  ctx_.events.unsubscribe(it->second->subscription);
  g_object_unref(it->second->ucm);
  // label may refer to the string inside this very Window, as it does when the destroy handler
  // calls, so it must not be read after this line.
  windows_.erase(it);
  if (windows_.empty()) gtk_main_quit();
}

bool GtkHost::exists(const std::string& label) {
  return run_on_main([&] { return windows_.count(label) > 0; });
}

void GtkHost::focus(const std::string& label) {
  run_on_main([&] {
    auto it = windows_.find(label);
    // Thrown on the main thread, yet the packaged task in run_on_main carries it over to the
    // calling thread.
    if (it == windows_.end()) throw CommandError("window not found: " + label);
    gtk_window_present(GTK_WINDOW(it->second->window));
  });
}

void GtkHost::create(const WindowSpec& spec) {
  run_on_main([&] { create_on_main(spec); });
}

void GtkHost::emit(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  // Turns an unknown label into an error. Delivery itself goes through the hub to the window's
  // subscription, which posts the script call.
  if (!exists(label)) throw CommandError("window not found: " + label);
  ctx_.events.emit(label, event, payload);
}

void GtkHost::close(const std::string& label) {
  run_on_main([&] {
    auto it = windows_.find(label);
    if (it == windows_.end()) throw CommandError("window not found: " + label);
    // Takes the same road as a user's close, so closing "main" asks "report" to close too. It only
    // requests the close, and the window may still exist when this returns.
    gtk_window_close(GTK_WINDOW(it->second->window));
  });
}

}  // namespace kvdesk

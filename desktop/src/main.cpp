// ombrix_desktop_data_analyser: the desktop analyser's program.
//
//   ombrix_desktop_data_analyser [--serve] [--port N] [--open-report CSV]
//
// With a display it opens the "main" window (GTK + WebKitGTK) and runs until
// the last window has closed. Without a display, or with --serve (or the
// environment variable KV_HEADLESS=1), it serves the same front-end and
// commands over the loopback HTTP transport and prints one line
//   Serving http://127.0.0.1:PORT/?token=TOKEN
// on standard output; it then runs until SIGINT or SIGTERM.
//
// Environment:
//   KV_HEADLESS=1            serve over loopback HTTP instead of opening windows
//   KV_DIALOG_ANSWERS=FILE   answer file dialogs from FILE (one JSON value a line)
//   KV_DIALOG_OPEN_FILE, KV_DIALOG_OPEN_FILES, KV_DIALOG_SAVE_FILE
//                            fixed dialog answers (browser tests; unset = cancelled)
//   KV_TRACE=1               command names, window loads and dialogs on stderr
//   KV_DEVTOOLS=1            the web inspector in the windows
//   KV_UPDATER_ENDPOINT, KV_UPDATER_PUBKEY   updater settings (see config/updater.json)
//   KV_UPDATE_INSTALL_DIR    where updates install (default: the program's folder)
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "core/Assets.h"
#include "core/CommandRouter.h"
#include "core/Context.h"
#include "core/WorkerPool.h"
#include "host/GtkHost.h"
#include "host/MainThread.h"
#include "host/ServeHost.h"
#include "transport/HttpTransport.h"

namespace {

using namespace kvdesk;

struct Options {
  bool serve = false;
  int port = 0;
  std::string open_report;
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: ombrix_desktop_data_analyser [--serve] [--port N] [--open-report CSV]\n"
               "  --serve            serve the front-end over loopback HTTP instead of opening windows\n"
               "                     (also KV_HEADLESS=1, and automatically when there is no display)\n"
               "  --port N           port of the loopback server (default: a free port)\n"
               "  --open-report CSV  open the session report of a results file at start\n"
               "  --version          print the version\n");
}

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::strcmp(v, "0") != 0;
}

// Everything the program builds before it runs: the configuration, the
// context, the command router and the embedded front-end.
struct App {
  std::unique_ptr<Context> ctx;
  CommandRouter router;
  Assets assets;
};

std::string install_folder() {
  if (const char* d = std::getenv("KV_UPDATE_INSTALL_DIR"); d && *d) return d;
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  buffer[n] = '\0';
  return fs::path(buffer).parent_path().string();
}

// Restarts the program in place once the event loop has ended.
class Relauncher : public ProcessService {
 public:
  Relauncher(std::vector<std::string> argv, std::function<void()> quit)
      : argv_(std::move(argv)), quit_(std::move(quit)) {}
  void relaunch() override {
    requested_ = true;
    // Let the current answer reach the front-end first.
    post_to_main([this] {
      g_timeout_add(
          300,
          [](gpointer data) -> gboolean {
            static_cast<Relauncher*>(data)->quit_();
            return G_SOURCE_REMOVE;
          },
          this);
    });
  }
  bool requested() const { return requested_; }
  [[noreturn]] void exec() {
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    std::fprintf(stderr, "relaunch failed: %s\n", std::strerror(errno));
    std::_Exit(1);
  }
  std::vector<std::string>& argv() { return argv_; }

 private:
  std::vector<std::string> argv_;
  std::function<void()> quit_;
  std::atomic<bool> requested_{false};
};

int run_serve(App& app, const Options& opt, std::vector<std::string> argv) {
  std::string token;
  if (const char* t = std::getenv("KV_RELAUNCH_TOKEN"); t && std::strlen(t) == 64) token = t;
  ::unsetenv("KV_RELAUNCH_TOKEN");
  HttpTransport transport(*app.ctx, app.router, app.assets, token);
  ServeWindows windows(
      app.ctx->events, [&transport] { return transport.base_url(); }, [&transport] { return transport.token(); });
  app.ctx->set_windows(&windows);

  // Dialogs: answers from the environment (tests), else native ones when there
  // is a display, else a clear error.
  std::unique_ptr<DialogService> dialogs = dialogs_from_environment();
  if (!dialogs) {
    if ((std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) && gtk_init_check(nullptr, nullptr))
      dialogs = std::make_unique<GtkDialogs>();
    else
      dialogs = std::make_unique<NoDialogs>();
  }
  app.ctx->set_dialogs(dialogs.get());

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Relauncher relauncher(std::move(argv), [loop] { g_main_loop_quit(loop); });
  app.ctx->set_process(&relauncher);

  int port;
  main_loop_running().store(true);  // work posted from now on runs once the loop starts
  try {
    port = transport.start(opt.port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("Serving http://127.0.0.1:%d/?token=%s\n", port, transport.token().c_str());
  std::fflush(stdout);

  auto on_signal = [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, on_signal, loop);
  g_unix_signal_add(SIGTERM, on_signal, loop);

  if (!opt.open_report.empty()) {
    Outcome o = app.router.invoke("open_report_window", {{"path", opt.open_report}}, *app.ctx);
    if (!o.ok) std::fprintf(stderr, "Could not open the report window: %s\n", o.error.c_str());
  }

  g_main_loop_run(loop);
  main_loop_running().store(false);
  transport.stop();
  g_main_loop_unref(loop);

  if (relauncher.requested()) {
    ::setenv("KV_RELAUNCH_TOKEN", transport.token().c_str(), 1);
    auto& args = relauncher.argv();
    bool has_port = false;
    for (auto& a : args) has_port = has_port || a == "--port";
    if (!has_port) {
      args.push_back("--port");
      args.push_back(std::to_string(port));
    }
    relauncher.exec();
  }
  return 0;
}

int run_windows(App& app, const Options& opt, std::vector<std::string> argv, bool trace) {
  WorkerPool workers(16);
  // Local media for the windows (see GtkHost).
  HttpTransport media(*app.ctx, app.router, app.assets, "", HttpTransport::Mode::kMediaOnly,
                      {std::string(kPageScheme) + "://localhost"});
  try {
    media.start(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  GtkHost host(*app.ctx, app.router, app.assets, workers, trace, media.base_url(), media.token());
  GtkDialogs dialogs([&host] { return host.main_window(); });
  std::unique_ptr<DialogService> scripted = dialogs_from_environment();
  app.ctx->set_windows(&host);
  app.ctx->set_dialogs(scripted ? scripted.get() : &dialogs);
  Relauncher relauncher(std::move(argv), [&host] { host.quit(); });
  app.ctx->set_process(&relauncher);

  host.start();
  if (!opt.open_report.empty()) {
    const std::string path = opt.open_report;
    workers.submit([&app, path] {
      Outcome o = app.router.invoke("open_report_window", {{"path", path}}, *app.ctx);
      if (!o.ok) std::fprintf(stderr, "Could not open the report window: %s\n", o.error.c_str());
    });
  }
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<GtkHost*>(data)->quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, on_signal, &host);
  g_unix_signal_add(SIGTERM, on_signal, &host);
  host.run();
  media.stop();
  if (relauncher.requested()) relauncher.exec();
  return 0;
}

struct Builder {
  std::unique_ptr<App> app;
  std::string error;
  const Options* options;
};

void* build_context(void* data) {
  auto* b = static_cast<Builder*>(data);
  try {
    auto app = std::make_unique<App>();
    app->ctx = std::make_unique<Context>(Config::load_from_environment(), install_folder());
    install_commands(app->router, app->ctx->config);
    app->router.set_trace(env_on("KV_TRACE"));
    if (!b->options->open_report.empty()) {
      // A results file named on the command line counts as picked by the user.
      fs::path p = fs::absolute(b->options->open_report).lexically_normal();
      app->ctx->policy.grant_file(p);
    }
    restore_remembered_sign_in(*app->ctx);
    b->app = std::move(app);
  } catch (const std::exception& e) {
    b->error = e.what();
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<std::string> args(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") {
      opt.serve = true;
    } else if (a == "--port" && i + 1 < argc) {
      opt.port = std::atoi(argv[++i]);
      if (opt.port <= 0 || opt.port > 65535) {
        std::fprintf(stderr, "invalid port: %s\n", argv[i]);
        return 2;
      }
    } else if (a == "--open-report" && i + 1 < argc) {
      opt.open_report = fs::absolute(argv[++i]).lexically_normal().string();
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--version") {
      try {
        std::printf("%s\n", Config::load_from_environment().version.c_str());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
      }
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }

  // The application context is built on a thread with an 8 MiB stack.
  Builder builder;
  builder.options = &opt;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context, &builder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!builder.app) {
    std::fprintf(stderr, "the application context failed during creation: %s\n", builder.error.c_str());
    return 101;
  }
  App& app = *builder.app;
  const bool trace = env_on("KV_TRACE");

  bool serve = opt.serve || env_on("KV_HEADLESS");
  if (!serve && !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr,
                 "No display available: serving the front-end over the loopback HTTP transport instead "
                 "(use --serve or KV_HEADLESS=1 to ask for this mode).\n");
    std::fflush(stderr);
    serve = true;
  }
  app.ctx->set_main_dispatcher([](std::function<void()> work) {
    if (!main_loop_running().load()) throw CommandError("the event loop is not running");
    post_to_main(std::move(work));
  });
  if (serve) return run_serve(app, opt, args);
  return run_windows(app, opt, args, trace);
}

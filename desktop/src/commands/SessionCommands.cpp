// Session files, native dialogs, the batch export folder, face snapshots and
// the report window. Every path argument passes the path policy; files the user
// picks in a dialog and folders and files the backend creates are granted to it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "commands/Commands.h"
#include "core/Base64.h"
#include "core/CsvReader.h"
#include "core/Files.h"
#include "core/LocalTime.h"

namespace kvdesk {

namespace {

// The size test in read_video_binary rejects only larger files, so one of exactly 52,428,800 bytes
// still passes it.
constexpr std::uint64_t kMaxBinaryTransfer = 52'428'800;  // 50 MiB

// The file stem: the last component without its last extension ("" when none).
std::string file_stem(const std::string& path) {
  // Trailing slashes go first because fs::path sees an empty last component in "/a/run/", which
  // would make the stem empty. The size test keeps a lone "/" as it is.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // stem() cuts one extension only: "run.1.csv" gives "run.1", and ".csv" stays whole because a
  // leading dot starts no extension.
  return fs::path(p).stem().string();
}

// Reduces a suggested name to its last component, so "/tmp/a/report.csv" reaches the save dialog
// as "report.csv".
std::string basename_of(const std::string& name) {
  std::string p = name;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fs::path(p).filename().string();
}

// The filter lists are function-local statics, built on first use and kept until the program ends,
// so the returned references stay valid.
const std::vector<DialogFilter>& analysis_filters() {
  static const std::vector<DialogFilter> f = {{"Video", {"mp4", "mov", "avi", "mkv"}}, {"Data", {"csv"}}};
  return f;
}
const std::vector<DialogFilter>& batch_filters() {
  static const std::vector<DialogFilter> f = {{"Video", {"mp4", "mov", "avi"}}};
  return f;
}
const std::vector<DialogFilter>& csv_filters() {
  static const std::vector<DialogFilter> f = {{"CSV", {"csv"}}};
  return f;
}

}  // namespace

void install_session_commands(CommandRouter& router) {
  router.handle("save_face_snapshot", [](const Args& args, Context& ctx) -> nlohmann::json {
    const std::string frame = args.string("base64Frame");
    const std::string filename = args.string("filename");
    const fs::path dir = ctx.paths.data_dir();
    // The name is checked with its extension, just as it is joined below, and before any decoding.
    // The join makes this necessary: an absolute right-hand side would replace dir, and ".." would
    // climb out of it.
    require_single_file_name(filename + ".jpg");
    const std::string bytes = base64_decode(base64_payload(frame));
    const fs::path file = dir / (filename + ".jpg");
    save_file_atomic(file, bytes);
    return nullptr;
  });

  router.handle("get_face_image_path", [](const Args& args, Context& ctx) -> nlohmann::json {
    const std::string session = args.string("sessionPath");
    const std::int32_t face = args.i32("faceId");
    // Only the stem of the session path is used, so the lookup stays in the data folder:
    // "/tmp/run1.csv" with face 2 gives "run1_face_2.jpg". save_face_snapshot must have been
    // called with "run1_face_2" for the file to be found.
    const fs::path file = ctx.paths.data_dir() / (file_stem(session) + "_face_" + std::to_string(face) + ".jpg");
    std::error_code ec;
    // With the error_code overload a failed lookup, such as a denied folder, returns false and is
    // reported as a missing snapshot.
    if (!fs::exists(file, ec)) throw CommandError("Snapshot not found");
    return file.string();
  });

  router.handle("open_report_window", [](const Args& args, Context& ctx) -> nlohmann::json {
    const std::string path = args.string("path");
    // Both arguments are read before the state changes, so a duration of the wrong type fails the
    // call and leaves the previous session in place.
    const std::optional<double> duration = args.optional_number("durationSecs");
    // Both are stored first and stay stored whatever follows.
    ctx.state.set_session_path(path);
    // An absent or null duration is stored too, which clears the value of an earlier session.
    ctx.state.set_session_duration(duration);
    auto& windows = ctx.windows();
    const WindowSpec& spec = ctx.config.window("report");
    if (windows.exists(spec.label)) {
      windows.focus(spec.label);
      // The event carries no data; a listener gets the new values through get_session_path and
      // get_session_duration, which is why the state is set before this point.
      windows.emit(spec.label, "session-refresh", nullptr);
    } else {
      windows.create(spec);
    }
    return nullptr;
  });

  router.handle("get_session_path", [](const Args&, Context& ctx) -> nlohmann::json {
    auto p = ctx.state.session_path();
    // A missing path is an error, while a missing duration is answered with null below, because
    // open_report_window accepts a session without one.
    if (!p) throw CommandError("No active session found");
    return *p;
  });

  router.handle("get_session_duration", [](const Args&, Context& ctx) -> nlohmann::json {
    auto d = ctx.state.session_duration();
    if (!d) return nullptr;
    return *d;
  });

  router.handle("select_analysis_file", [](const Args&, Context& ctx) -> nlohmann::json {
    auto picked = ctx.dialogs().open_files(analysis_filters(), false);
    // A cancelled dialog answers null here and in select_multiple_files, whereas the save commands
    // throw "Cancelled".
    if (!picked || picked->empty()) return nullptr;
    ctx.policy.grant_file(picked->front());
    return picked->front();
  });

  router.handle("select_multiple_files", [](const Args&, Context& ctx) -> nlohmann::json {
    auto picked = ctx.dialogs().open_files(batch_filters(), true);
    if (!picked || picked->empty()) return nullptr;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : *picked) {
      // Each picked file needs its own grant, since the later commands check one path at a time.
      ctx.policy.grant_file(p);
      out.push_back(p);
    }
    return out;
  });

  router.handle("get_bulk_output_folder", [](const Args&, Context& ctx) -> nlohmann::json {
    fs::path downloads;
    try {
      downloads = ctx.paths.downloads_dir();
    } catch (const CommandError& e) {
      // Rethrown with a prefix, so that the bare "unknown path" from AppPaths tells the user which
      // folder was sought.
      throw CommandError(std::string("Could not find Downloads folder: ") + e.what());
    }
    const fs::path folder = downloads / ("Visualiser_Exports_" + local_time_text("%Y-%m-%d_%H-%M-%S"));
    std::error_code ec;
    // Creates a missing Downloads folder on the way, and an already existing folder is not an
    // error.
    fs::create_directories(folder, ec);
    if (ec) throw CommandError("Failed to create directory: " + ec.message());
    // The grant covers the tree because the exported files do not exist yet and cannot be granted
    // one by one.
    ctx.policy.grant_tree(folder);
    return folder.string();
  });

  router.handle("save_session_permanently", [](const Args& args, Context& ctx) -> nlohmann::json {
    // The source is checked before the dialog opens, so a refused path fails without asking the
    // user for a destination.
    const fs::path source = ctx.policy.check(args.string("tempPath"));
    auto chosen = ctx.dialogs().save_file(csv_filters(), "report.csv");
    if (!chosen) throw CommandError("Cancelled");
    // The user's choice in the dialog is what permits this path. Granting it also lets later
    // commands, such as get_csv_data, open the saved file.
    ctx.policy.grant_file(*chosen);
    copy_file_atomic(source, *chosen);
    return "File Saved";
  });

  router.handle("save_spliced_csv", [](const Args& args, Context& ctx) -> nlohmann::json {
    const std::string content = args.string("csvContent");
    const std::string suggested = basename_of(args.string("suggestedName"));
    auto chosen = ctx.dialogs().save_file(csv_filters(), suggested);
    if (!chosen) throw CommandError("Cancelled");
    ctx.policy.grant_file(*chosen);
    save_file_atomic(*chosen, content);
    // Answers the chosen path, which the front-end cannot know otherwise, unlike
    // save_session_permanently with its fixed text.
    return *chosen;
  });

  router.handle("read_text_file", [](const Args& args, Context& ctx) -> nlohmann::json {
    const fs::path file = ctx.policy.check(args.string("path"));
    std::string text = read_file(file);
    // JSON strings must be UTF-8, and nlohmann's serializer throws on other bytes by default.
    // Testing here turns that into an ordinary command error.
    if (!is_valid_utf8(text)) throw CommandError("stream did not contain valid UTF-8");
    return text;
  });

  // Written as JSON text record by record: a long session's file as a JSON
  // tree would take many times its size in memory.
  router.handle_text("get_csv_data", [](const Args& args, Context& ctx) -> std::string {
    const fs::path file = ctx.policy.check(args.string("path"));
    return csv_to_objects_text(read_file(file));
  });

  router.handle("read_video_binary", [](const Args& args, Context& ctx) -> nlohmann::json {
    const fs::path file = ctx.policy.check(args.string("path"));
    constexpr const char* kTooLarge = "File too large for binary transfer; use file path directly";
    struct stat st {};
    // stat runs first so that a missing file or an oversized one is reported without reading any
    // content.
    if (::stat(file.c_str(), &st) != 0) throw CommandError(system_error_text(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBinaryTransfer) throw CommandError(kTooLarge);
    std::string bytes;
    try {
      // The size above is only a first answer: a device or a growing file
      // claims less than it holds, so the read itself stops at the limit.
      bytes = read_file(file, kMaxBinaryTransfer);
    } catch (const CommandError& e) {
      // The limit error is recognised by its text alone, so this comparison must use the same
      // limit as the read_file call. Other read errors pass on unchanged.
      if (e.what() == too_large_text(kMaxBinaryTransfer)) throw CommandError(kTooLarge);
      throw;
    }
    nlohmann::json out = nlohmann::json::array();
    // The array grows to one JSON value per byte, so reserving its final size avoids repeated
    // reallocation and moving of elements.
    out.get_ref<nlohmann::json::array_t&>().reserve(bytes.size());
    // The loop variable is unsigned so that byte 0xFF becomes 255; a signed char would give -1.
    for (unsigned char c : bytes) out.push_back(c);
    return out;
  });

  router.handle("delete_file", [](const Args& args, Context& ctx) -> nlohmann::json {
    const fs::path file = ctx.policy.check(args.string("path"));
    // unlink removes files and symbolic links but not directories, so a folder path ends in the
    // system's error text.
    if (::unlink(file.c_str()) != 0) throw CommandError(system_error_text(errno));
    return nullptr;
  });

  router.handle("open_privacy_settings", [](const Args& args, Context&) -> nlohmann::json {
    (void)args.string("settingType");
    return nullptr;
  });
}

}  // namespace kvdesk

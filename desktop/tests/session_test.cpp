// Session files, dialogs and the report window through the loopback transport.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "core/Base64.h"
#include "core/Files.h"
#include "support/EventStream.h"
#include "support/ServedApp.h"

namespace kvtest {
namespace {

std::string read(const fs::path& p) { return kvdesk::read_file(p); }

// Gives each test its own folder and running program. A test queues what the user would choose
// with `answer()`, one JSON value per dialog: a path, an array of paths, or null for a cancelled
// dialog.
class Session : public ::testing::Test {
 protected:
  Session() {
    std::ofstream empty(answers_file());  // empty: every dialog must be answered by a test
  }
  fs::path answers_file() const { return tmp.path() / "dialog-answers.jsonl"; }
  // The stream opens for appending and closes within the statement, so the line is in the file
  // before the next command is sent.
  void answer(const nlohmann::json& value) { std::ofstream(answers_file(), std::ios::app) << value.dump() << "\n"; }

  // `tmp` must come before `app`, which uses its path while being built, and so that the folder is
  // removed only after the program has gone.
  TempDir tmp;
  ServedApp app{tmp.path(), {{"KV_DIALOG_ANSWERS", (tmp.path() / "dialog-answers.jsonl").string()}}};
};

TEST_F(Session, FaceSnapshotsDecodeDataUrlsAndPlainBase64) {
  fs::create_directories(app.data_dir());
  const std::string jpeg("\xff\xd8\xff\xe0 not really a jpeg", 24);
  const std::string b64 = kvdesk::base64_encode(jpeg);
  ASSERT_TRUE(
      app.invoke("save_face_snapshot", {{"base64Frame", "data:image/jpeg;base64," + b64}, {"filename", "a"}}).ok);
  EXPECT_EQ(read(app.data_dir() / "a.jpg"), jpeg);
  // Plain base64 without the data URL prefix gives the same bytes, and a name already in use is no
  // error.
  ASSERT_TRUE(app.invoke("save_face_snapshot", {{"base64Frame", b64}, {"filename", "a"}}).ok);
  EXPECT_EQ(read(app.data_dir() / "a.jpg"), jpeg);

  // The character @ is outside the base64 alphabet, so the frame is refused.
  EXPECT_FALSE(app.invoke("save_face_snapshot", {{"base64Frame", "data:image/jpeg;base64,@@@"}, {"filename", "b"}}).ok);
  // The extension is added before the name is checked, which is why the error shows
  // ../../outside.jpg and not the name as sent.
  Reply escape = app.invoke("save_face_snapshot", {{"base64Frame", b64}, {"filename", "../../outside"}});
  EXPECT_EQ(escape.error, "Invalid file name: ../../outside.jpg");
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "outside.jpg"));
}

TEST_F(Session, FaceImagePathIsFoundFromTheSessionFileName) {
  fs::create_directories(app.data_dir());
  std::ofstream(app.data_dir() / "live_session_20260305_140709_face_3.jpg") << "x";
  std::ofstream(app.data_dir() / "clip_face_-1.jpg") << "x";
  // Only the file name of `sessionPath` counts. Its folder does not exist here; the stem plus
  // _face_3.jpg is looked up in the data folder.
  Reply found = app.invoke("get_face_image_path",
                           {{"sessionPath", "/somewhere/else/live_session_20260305_140709.csv"}, {"faceId", 3}});
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(found.value, (app.data_dir() / "live_session_20260305_140709_face_3.jpg").string());
  // A bare file name works as well, and a negative id goes into the name as it is: clip and -1
  // give clip_face_-1.jpg.
  EXPECT_EQ(app.invoke("get_face_image_path", {{"sessionPath", "clip.csv"}, {"faceId", -1}}).value,
            (app.data_dir() / "clip_face_-1.jpg").string());
  EXPECT_EQ(
      app.invoke("get_face_image_path", {{"sessionPath", "/x/live_session_20260305_140709.csv"}, {"faceId", 4}}).error,
      "Snapshot not found");
}

TEST_F(Session, ReportWindowStoresTheSessionAndRefreshesAnOpenReport) {
  EXPECT_EQ(app.invoke("get_session_path").error, "No active session found");
  EXPECT_TRUE(app.invoke("get_session_duration").value.is_null());

  // The main window's stream is opened before the report, so that it is listening when the event
  // is sent.
  EventStream main_events(app, "main");
  Reply opened = app.invoke("open_report_window", {{"path", "/data/s.csv"}, {"durationSecs", 12.5}});
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_TRUE(opened.value.is_null());
  // The announced address carries the token, so that opening it reaches the program.
  EXPECT_TRUE(app.wait_for_stderr("Window report opened: http://127.0.0.1:" + std::to_string(app.port()) +
                                  "/report?label=report&token=" + app.token() + "\n"));
  EXPECT_TRUE(main_events.wait_for("event: window-created\ndata: "));
  EXPECT_NE(main_events.text().find("\"label\":\"report\""), std::string::npos);
  // The path is stored without being opened: /data/s.csv need not exist.
  EXPECT_EQ(app.invoke("get_session_path").value, "/data/s.csv");
  EXPECT_EQ(app.invoke("get_session_duration").value, 12.5);

  // With the report page listening, a second call refreshes it instead of
  // opening another window.
  EventStream report_events(app, "report");
  ASSERT_TRUE(app.invoke("open_report_window", {{"path", "/data/t.csv"}}).ok);
  EXPECT_TRUE(report_events.wait_for("event: session-refresh\ndata: null\n\n"));
  EXPECT_EQ(app.invoke("get_session_path").value, "/data/t.csv");
  // The second call gave no duration, and the 12.5 of the first session must not remain with the
  // new one.
  EXPECT_TRUE(app.invoke("get_session_duration").value.is_null());
  const std::string err = app.stderr_text();
  // First and last occurrence are the same position, and the wait above has already shown that
  // there is one.
  EXPECT_EQ(err.find("Window report opened"), err.rfind("Window report opened"));  // announced once
  // Checked only after the report window has received its refresh.
  EXPECT_EQ(main_events.text().find("session-refresh"), std::string::npos);        // to the report window only
}

TEST_F(Session, OpenDialogsGrantThePickedFiles) {
  const fs::path picked = tmp.path() / "home" / "results.csv";
  std::ofstream(picked) << "a,b\n1,x\n";
  std::ofstream(tmp.path() / "home" / "not-picked.csv") << "a\n1\n";

  // The same file is refused before the dialog and readable after it, so the permission comes from
  // the pick.
  EXPECT_EQ(app.invoke("read_text_file", {{"path", picked.string()}}).error, "Path not permitted");
  answer(picked.string());
  Reply one = app.invoke("select_analysis_file");
  ASSERT_TRUE(one.ok) << one.error;
  EXPECT_EQ(one.value, picked.string());
  // The program logs each dialog with its filters, which lets the test see what the user would
  // have been offered.
  EXPECT_TRUE(app.wait_for_stderr("Dialog open: filters=Video:mp4,mov,avi,mkv; Data:csv multiple=false"));
  EXPECT_EQ(app.invoke("read_text_file", {{"path", picked.string()}}).value, "a,b\n1,x\n");
  // The grant covers the picked file, not its folder.
  EXPECT_EQ(app.invoke("read_text_file", {{"path", (tmp.path() / "home" / "not-picked.csv").string()}}).error,
            "Path not permitted");

  // A cancelled open dialog is not an error: the answer is null, for the single and the multiple
  // choice alike. The save commands differ and answer with the error "Cancelled".
  answer(nullptr);
  EXPECT_TRUE(app.invoke("select_analysis_file").value.is_null());

  // The two videos do not exist. The paths come back as chosen, in the same order.
  answer(nlohmann::json::array({"/videos/a.mp4", "/videos/b.mov"}));
  Reply many = app.invoke("select_multiple_files");
  EXPECT_EQ(many.value, nlohmann::json::parse(R"(["/videos/a.mp4","/videos/b.mov"])"));
  EXPECT_TRUE(app.wait_for_stderr("Dialog open: filters=Video:mp4,mov,avi multiple=true"));
  answer(nullptr);
  EXPECT_TRUE(app.invoke("select_multiple_files").value.is_null());
}

TEST_F(Session, SaveDialogsCopyOrWriteAndAnswerCancelled) {
  fs::create_directories(app.data_dir());
  const fs::path temp_csv = app.data_dir() / "analysis.csv";
  std::ofstream(temp_csv) << "frame,face\n0,1\n";
  const fs::path target = tmp.path() / "home" / "kept.csv";

  answer(target.string());
  Reply saved = app.invoke("save_session_permanently", {{"tempPath", temp_csv.string()}});
  ASSERT_TRUE(saved.ok) << saved.error;
  // This command answers with a fixed text, whereas `save_spliced_csv` below answers with the path
  // it wrote.
  EXPECT_EQ(saved.value, "File Saved");
  EXPECT_EQ(read(target), "frame,face\n0,1\n");
  EXPECT_TRUE(app.wait_for_stderr("Dialog save: filters=CSV:csv default=report.csv"));

  answer(nullptr);
  EXPECT_EQ(app.invoke("save_session_permanently", {{"tempPath", temp_csv.string()}}).error, "Cancelled");
  // A source outside the permitted places is refused before any dialog shows.
  EXPECT_EQ(app.invoke("save_session_permanently", {{"tempPath", "/etc/passwd"}}).error, "Path not permitted");

  const fs::path spliced = tmp.path() / "home" / "spliced.csv";
  answer(spliced.string());
  // The CRLF and the missing final newline are deliberate: the content has to arrive byte for
  // byte, with no line ending changed or added.
  Reply written = app.invoke("save_spliced_csv", {{"csvContent", "a,b\r\n1,2"}, {"suggestedName", "clip_12.csv"}});
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_EQ(written.value, spliced.string());
  EXPECT_EQ(read(spliced), "a,b\r\n1,2");
  EXPECT_TRUE(app.wait_for_stderr("Dialog save: filters=CSV:csv default=clip_12.csv"));
  // The written file was picked by the user: the front-end may read it back.
  EXPECT_EQ(app.invoke("read_text_file", {{"path", spliced.string()}}).value, "a,b\r\n1,2");
  answer(nullptr);
  EXPECT_EQ(app.invoke("save_spliced_csv", {{"csvContent", "x"}, {"suggestedName", "y.csv"}}).error, "Cancelled");
}

// Source and target are one file here. A copy that emptied the target before reading the source
// would lose the session.
TEST_F(Session, SavingASessionOverItselfKeepsIt) {
  fs::create_directories(app.data_dir());
  const fs::path csv = app.data_dir() / "analysis.csv";
  const std::string content = "frame,face\n0,1\n1,1\n";
  std::ofstream(csv) << content;
  fs::create_symlink(csv, tmp.path() / "home" / "link.csv");
  // A hard link is a second name with a path of its own, so comparing paths, even resolved ones,
  // would not show that it is the same file.
  ASSERT_EQ(::link(csv.c_str(), (tmp.path() / "home" / "hard.csv").c_str()), 0);
  // The same file by its own path, through a symbolic link and by another name.
  for (const fs::path& chosen : {csv, tmp.path() / "home" / "link.csv", tmp.path() / "home" / "hard.csv"}) {
    answer(chosen.string());
    Reply r = app.invoke("save_session_permanently", {{"tempPath", csv.string()}});
    EXPECT_EQ(r.value, "File Saved") << chosen << " " << r.error;
    // Read through the original path after each save, so damage done by way of another name shows
    // too.
    EXPECT_EQ(read(csv), content) << chosen;
  }
  // The save went through the link and did not put a regular file in its place.
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "home" / "link.csv"));
}

TEST_F(Session, SavesReplaceTheTargetWholeAndKeepItsPermissions) {
  fs::create_directories(app.data_dir());
  const fs::path source = app.data_dir() / "analysis.csv";
  std::ofstream(source) << "new,rows\n";
  const fs::path target = tmp.path() / "home" / "kept.csv";
  // The old content is longer than the new, so writing over it without cutting the file would
  // leave a visible tail.
  std::ofstream(target) << "old content that is longer than the new one\n";
  ::chmod(target.c_str(), 0640);
  answer(target.string());
  ASSERT_TRUE(app.invoke("save_session_permanently", {{"tempPath", source.string()}}).ok);
  EXPECT_EQ(read(target), "new,rows\n");
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions. They were set with `chmod`,
  // which the umask does not affect, so 0640 must come back exactly.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A save through a symbolic link replaces the file it points to.
  fs::create_symlink(target, tmp.path() / "home" / "alias.csv");
  answer((tmp.path() / "home" / "alias.csv").string());
  ASSERT_TRUE(app.invoke("save_spliced_csv", {{"csvContent", "a\n1\n"}, {"suggestedName", "x.csv"}}).ok);
  // Both halves matter: the alias is still a link, and the new content is in the file behind it.
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "home" / "alias.csv"));
  EXPECT_EQ(read(target), "a\n1\n");
  // A failed save leaves the target and no temporary file behind.
  answer((tmp.path() / "home" / "no-such-folder" / "x.csv").string());
  // The parent folder is missing, so the save fails and the system's own error text is passed on.
  EXPECT_EQ(app.invoke("save_spliced_csv", {{"csvContent", "b"}, {"suggestedName", "x.csv"}}).error,
            "No such file or directory");
  // The scan covers the home folder, where the successful saves above wrote too, so it also
  // catches a temporary file left by one of those.
  for (auto& e : fs::directory_iterator(tmp.path() / "home"))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(Session, CsvDataDropsTheByteOrderMarkAndRefusesDuplicateColumns) {
  fs::create_directories(app.data_dir());
  const std::string dir = app.data_dir().string();
  // The literal is split because a hex escape takes every hex digit that follows: joined up, the F
  // of Frame would become part of \xBF.
  std::ofstream(app.data_dir() / "bom.csv") << "\xEF\xBB\xBF"
                                               "Frame Index,Face\n0,1\n";
  std::ofstream(app.data_dir() / "dup.csv") << "a,b,a\n1,2,3\n";
  // If the mark stayed, it would be part of the first column's name and the key would not match.
  // Values stay strings, "0" and not 0.
  EXPECT_EQ(app.invoke("get_csv_data", {{"path", dir + "/bom.csv"}}).value,
            nlohmann::json::parse(R"([{"Frame Index":"0","Face":"1"}])"));
  // Rows are objects keyed by column name, so a second "a" could not be kept beside the first.
  // Columns are counted from 1 in the message.
  EXPECT_EQ(app.invoke("get_csv_data", {{"path", dir + "/dup.csv"}}).error,
            "CSV error: the header names column \"a\" twice (columns 1 and 3)");
}

TEST_F(Session, ReadsTakeOnlyRegularFilesAndStopAtTheirLimit) {
  fs::create_directories(app.data_dir());
  const fs::path fifo = app.data_dir() / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer would hold a reader for ever; a device reports
  // size 0 and never ends. Both are refused at once.
  answer("/dev/zero");
  // Picking the device grants its path. The refusals below then come from the check on the kind of
  // file, not from the path policy.
  ASSERT_EQ(app.invoke("select_analysis_file").value, "/dev/zero");
  for (const char* command : {"read_text_file", "get_csv_data", "read_video_binary"}) {
    for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
      Reply r = app.invoke(command, {{"path", path}});
      EXPECT_EQ(r.error, "Not a regular file") << command << " " << path;
    }
  }
  auto c = app.client();
  // If the server did block on the FIFO, the request would end after 10 seconds without a result
  // and fail the test instead of hanging it.
  c.set_read_timeout(10, 0);
  auto res =
      c.Get(("/asset?token=" + app.token() + "&path=" + httplib::detail::encode_query_param(fifo.string())).c_str());
  ASSERT_TRUE(res);
  // Over HTTP the refusal is a plain 404, without the text that the commands give.
  EXPECT_EQ(res->status, 404);

  // A regular file above the limit of a text read.
  const fs::path big = app.data_dir() / "big.csv";
  std::ofstream(big).close();
  // 256 MiB is 268,435,456 bytes, so this is one byte over. `truncate` sets the size without
  // writing that much data.
  ASSERT_EQ(::truncate(big.c_str(), (256ll << 20) + 1), 0);
  EXPECT_EQ(app.invoke("read_text_file", {{"path", big.string()}}).error, "File too large (more than 256 MiB)");
  EXPECT_EQ(app.invoke("get_csv_data", {{"path", big.string()}}).error, "File too large (more than 256 MiB)");
}

TEST_F(Session, BulkOutputFolderIsCreatedUnderDownloads) {
  Reply r = app.invoke("get_bulk_output_folder");
  ASSERT_TRUE(r.ok) << r.error;
  const fs::path folder = r.value.get<std::string>();
  EXPECT_EQ(folder.parent_path(), tmp.path() / "home" / "Downloads");
  // `regex_match` has to cover the whole name, so nothing may follow the seconds. The name uses
  // hyphens where a time would have colons.
  EXPECT_TRUE(std::regex_match(folder.filename().string(),
                               std::regex(R"(Visualiser_Exports_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})")));
  EXPECT_TRUE(fs::is_directory(folder));
  // The backend created it this run: files in it are the front-end's to read.
  std::ofstream(folder / "batch.csv") << "a\n1\n";
  EXPECT_EQ(app.invoke("get_csv_data", {{"path", (folder / "batch.csv").string()}}).value,
            nlohmann::json::parse(R"([{"a":"1"}])"));
}

TEST_F(Session, BulkOutputFolderFailureText) {
  // A regular file takes the place of the Downloads folder, so no folder can be created beneath
  // it. The system's reason follows the command's own prefix.
  std::ofstream(tmp.path() / "home" / "Downloads") << "a file, not a folder";
  Reply r = app.invoke("get_bulk_output_folder");
  EXPECT_EQ(r.error, "Failed to create directory: Not a directory");
}

TEST_F(Session, FileCommandsPassThePathPolicy) {
  fs::create_directories(app.data_dir());
  std::ofstream(app.data_dir() / "ok.txt") << "héllo";
  // Neither 0xff nor 0xfe can occur in UTF-8, so the text read must fail and not return altered
  // text.
  std::ofstream(app.data_dir() / "bad.txt") << std::string("\xff\xfe", 2);
  std::ofstream(app.data_dir() / "data.csv") << "a,b\n1,x\n";
  std::ofstream(app.data_dir() / "ragged.csv") << "a,b\n1,2,3\n";
  std::ofstream(app.data_dir() / "account_vault.json") << "[]";
  // The link itself lies in the permitted folder but leads out of it, so the policy has to judge
  // where a path ends up and not how it is spelled.
  fs::create_symlink("/etc/passwd", app.data_dir() / "innocent.csv");
  const std::string dir = app.data_dir().string();

  EXPECT_EQ(app.invoke("read_text_file", {{"path", dir + "/ok.txt"}}).value, "héllo");
  EXPECT_EQ(app.invoke("read_text_file", {{"path", dir + "/bad.txt"}}).error, "stream did not contain valid UTF-8");
  // A missing file in a permitted place gets the system's error, which keeps it distinct from a
  // refusal.
  EXPECT_EQ(app.invoke("read_text_file", {{"path", dir + "/missing.txt"}}).error, "No such file or directory");
  EXPECT_EQ(app.invoke("get_csv_data", {{"path", dir + "/data.csv"}}).value,
            nlohmann::json::parse(R"([{"a":"1","b":"x"}])"));
  // Only part of the message is compared, so the rest of its wording may change.
  EXPECT_NE(app.invoke("get_csv_data", {{"path", dir + "/ragged.csv"}}).error.find("found record with 3 fields"),
            std::string::npos);

  for (const char* command : {"read_text_file", "get_csv_data", "read_video_binary", "delete_file"}) {
    // The five cases are a file outside, a link leading outside, the account vault although it
    // lies in the data folder, a path climbing out with .., and a relative path.
    for (const std::string& path : {std::string("/etc/passwd"), dir + "/innocent.csv", dir + "/account_vault.json",
                                    dir + "/../../home/x", std::string("relative.txt")}) {
      EXPECT_EQ(app.invoke(command, {{"path", path}}).error, "Path not permitted") << command << " " << path;
    }
  }
  // `delete_file` was among the commands above, so the vault must still be there after the
  // refusal.
  EXPECT_TRUE(fs::exists(app.data_dir() / "account_vault.json"));
}

TEST_F(Session, BinaryReadsHaveASizeLimit) {
  fs::create_directories(app.data_dir());
  // The length is given because the first byte is zero: taken as a C string, the content would be
  // empty.
  std::ofstream(app.data_dir() / "small.bin") << std::string("\x00\x01\xff", 3);
  // Bytes are answered as unsigned numbers, so 0xff is 255 and not -1.
  EXPECT_EQ(app.invoke("read_video_binary", {{"path", (app.data_dir() / "small.bin").string()}}).value,
            nlohmann::json::parse("[0,1,255]"));
  const fs::path big = app.data_dir() / "big.mp4";
  std::ofstream(big).close();
  // 50 MiB is 52,428,800 bytes, so this is the first size over the limit.
  ASSERT_EQ(::truncate(big.c_str(), 52'428'801), 0);
  EXPECT_EQ(app.invoke("read_video_binary", {{"path", big.string()}}).error,
            "File too large for binary transfer; use file path directly");
  EXPECT_EQ(app.invoke("read_video_binary", {{"path", (app.data_dir() / "none.mp4").string()}}).error,
            "No such file or directory");
}

TEST_F(Session, DeleteFile) {
  fs::create_directories(app.data_dir());
  const fs::path f = app.data_dir() / "reencoded.mp4";
  std::ofstream(f) << "x";
  Reply r = app.invoke("delete_file", {{"path", f.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_FALSE(fs::exists(f));
  // Deleting a file that has gone is an error and not a silent success.
  EXPECT_EQ(app.invoke("delete_file", {{"path", f.string()}}).error, "No such file or directory");
}

TEST_F(Session, PrivacySettingsAndCommandsOfOtherParts) {
  for (const char* kind : {"camera", "microphone"})
    EXPECT_TRUE(app.invoke("open_privacy_settings", {{"settingType", kind}}).value.is_null());
  // An unknown command fails with its name in the text. The next line shows that a known name in
  // other capitals counts as unknown too.
  EXPECT_EQ(app.invoke("sdk_cleanup").error, "Command sdk_cleanup not found");
  EXPECT_EQ(app.invoke("Read_Text_File", {{"path", "/x"}}).error, "Command Read_Text_File not found");
}

}  // namespace
}  // namespace kvtest

namespace kvtest {
namespace {

// Dialogs can also be answered from environment variables without an answers file.
// `KV_DIALOG_OPEN_FILES` holds a list separated by colons.
TEST(SessionDialogsFromTheEnvironment, FixedAnswersAndCancelWhenUnset) {
  TempDir tmp;
  const std::string a = (tmp.path() / "home" / "a.mp4").string(), b = (tmp.path() / "home" / "b.mov").string();
  ServedApp app(tmp.path(), {{"KV_DIALOG_OPEN_FILES", a + ":" + b}});
  EXPECT_EQ(app.invoke("select_multiple_files").value, nlohmann::json::array({a, b}));
  // The list serves the multiple choice only; the single choice has no answer set and counts as
  // cancelled.
  EXPECT_TRUE(app.invoke("select_analysis_file").value.is_null());
  fs::create_directories(app.data_dir());
  // The source exists in the data folder, so the command passes the path policy and gets as far as
  // the unanswered save dialog.
  std::ofstream(app.data_dir() / "s.csv") << "x\n";
  EXPECT_EQ(app.invoke("save_session_permanently", {{"tempPath", (app.data_dir() / "s.csv").string()}}).error,
            "Cancelled");
}

}  // namespace
}  // namespace kvtest

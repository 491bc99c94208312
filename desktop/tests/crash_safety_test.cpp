// Files the program writes keep their content through kill -9 at any moment:
// a writer is killed again and again and the file is read back each time.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "core/Base64.h"
#include "core/Files.h"
#include "support/ServedApp.h"

namespace kvtest {
namespace {

using namespace std::chrono_literals;

// Runs `write` over and over on a thread and kills the program after a random
// pause; `check` reads the file back after each kill. `rounds` kills.
template <typename Write, typename Check>
void kill_while_writing(ServedApp& app, int rounds, Write write, Check check) {
  // The seed is fixed, so each call draws the same sequence of pauses. Where a kill lands within a
  // write still varies with thread timing.
  std::mt19937 random(20260305);
  std::uniform_int_distribution<int> pause_ms(20, 400);
  for (int round = 0; round < rounds; ++round) {
    // The flag is new in each round and outlives the writer, which is joined before the round
    // ends.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      // `k` restarts at 0 in each round, so only the pair (round, k) is unique. `write` also runs
      // after the program is dead, until `stop` is seen, so it has to put up with failing calls.
      for (int k = 0; !stop; ++k) write(round, k);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    // The kill comes before `stop` is set. The other way round, the writer could finish its last
    // call first and the kill would hit an idle program.
    app.kill_now();
    stop = true;
    // Joining first means `check` sees no late changes from the writer to what they share.
    writer.join();
    // The program is still down here, so the file is just as the kill left it. A fatal assertion
    // inside `check` returns from `check` alone, and the next line still restarts the program.
    check(round);
    app.start();
  }
}

TEST(CrashSafety, TheAccountVaultSurvivesKillNine) {
  TempDir tmp;
  ServedApp app(tmp.path());
  fs::create_directories(app.data_dir());
  const fs::path vault = app.data_dir() / "account_vault.json";
  std::atomic<int> confirmed{0};
  std::set<std::string> saved;
  std::mutex saved_mutex;
  kill_while_writing(
      app, 12,
      [&](int round, int k) {
        // Round 3, call 7 gives user3-7. No address comes twice, so `allowOverwrite` false never
        // stands in the way of a save.
        const std::string email = "user" + std::to_string(round) + "-" + std::to_string(k) + "@example.com";
        Reply r = app.invoke("save_account_info",
                             {{"config", {{"email", email}, {"password", "pw"}}}, {"allowOverwrite", false}});
        // Only answered saves count. One cut off by the kill may be in the file or not, and the
        // check asks nothing about it.
        if (r.ok) {
          std::lock_guard lock(saved_mutex);
          saved.insert(email);
          ++confirmed;
        }
      },
      [&](int round) {
        // A missing vault is acceptable only as long as no save has been confirmed.
        if (!fs::exists(vault)) {
          EXPECT_EQ(confirmed.load(), 0) << "round " << round;
          return;
        }
        nlohmann::json records;
        ASSERT_NO_THROW(records = nlohmann::json::parse(kvdesk::read_file(vault))) << "round " << round;
        ASSERT_TRUE(records.is_array());
        std::set<std::string> present;
        for (const auto& r : records) {
          ASSERT_TRUE(r.contains("email") && r.contains("password")) << r.dump();
          present.insert(r["email"].get<std::string>());
        }
        std::lock_guard lock(saved_mutex);
        // The comparison goes one way: the file may hold more accounts than `saved`, because a
        // kill can fall between the write and its answer.
        for (const auto& e : saved) EXPECT_TRUE(present.count(e)) << "confirmed account lost: " << e;
      });
  // Without a confirmed save the checks above would pass with nothing to compare.
  EXPECT_GT(confirmed.load(), 0);
}

TEST(CrashSafety, EverySaveLeavesTheOldFileOrTheNewOne) {
  TempDir tmp;
  const fs::path target = tmp.path() / "home" / "saved.csv";
  ServedApp app(tmp.path(), {{"KV_DIALOG_SAVE_FILE", target.string()}});
  fs::create_directories(app.data_dir());
  // Large contents, so that a kill lands inside a write.
  const std::string a(8u << 20, 'a'), b(8u << 20, 'b');
  // Each temporary stream closes at the end of its statement, so both sources are complete before
  // the first save reads them.
  std::ofstream(app.data_dir() / "a.csv") << a;
  std::ofstream(app.data_dir() / "b.csv") << b;
  const fs::path snapshot = app.data_dir() / "face.jpg";
  const std::string a64 = kvdesk::base64_encode(a), b64 = kvdesk::base64_encode(b);

  const struct {
    const char* command;
    fs::path file;
    std::function<nlohmann::json(int)> args;
  } saves[] = {
      {"save_spliced_csv", target,
       [&](int k) {
         // Even `k` writes `a` and odd `k` writes `b`, so successive saves replace one content
         // with the other. Both are 8 MiB, which means a mixture would show only in the bytes, not
         // in the size.
         return nlohmann::json{{"csvContent", k % 2 ? b : a}, {"suggestedName", "saved.csv"}};
       }},
      {"save_session_permanently", target,
       [&](int k) {
         return nlohmann::json{{"tempPath", (app.data_dir() / (k % 2 ? "b.csv" : "a.csv")).string()}};
       }},
      {"save_face_snapshot", snapshot,
       [&](int k) {
         return nlohmann::json{{"base64Frame", k % 2 ? b64 : a64}, {"filename", "face"}};
       }},
  };
  // Three commands with 8 rounds each make 24 kills. The first two commands share `target`, so the
  // second starts with whatever file the first one left.
  for (const auto& save : saves) {
    kill_while_writing(
        app, 8, [&](int, int k) { app.invoke(save.command, save.args(k)); },
        [&](int round) {
          // No file is a valid state too: the kill may come before the first save is finished.
          if (!fs::exists(save.file)) return;
          const std::string got = kvdesk::read_file(save.file);
          EXPECT_TRUE(got == a || got == b)
              << save.command << " round " << round << ": a file of " << got.size() << " bytes";
        });
  }
}

}  // namespace
}  // namespace kvtest

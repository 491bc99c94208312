// Local accounts through the loopback transport of the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/Files.h"
#include "support/ServedApp.h"

namespace kvtest {
namespace {

// The credentials sit under "config" while the overwrite flag stays beside it at the top level,
// the shape `save_account_info` takes. With the flag left at false, saving an email that already
// exists is refused.
nlohmann::json account(const std::string& email, const std::string& password, bool overwrite = false) {
  return {{"config", {{"email", email}, {"password", password}}}, {"allowOverwrite", overwrite}};
}

std::string read(const fs::path& p) { return kvdesk::read_file(p); }

// Keeps the nine permission bits and masks off the file type, so a private file compares equal to
// 0600. `st` starts zeroed, so a path that cannot be read yields 0 and fails that comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// GoogleTest builds a new fixture for every test, so each one starts with its own folder and
// program and no accounts. State carries over only within a test, across `app.restart()`.
class Accounts : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below `tmp`: members are built in declaration order and destroyed in reverse, so the
  // folder exists before the program gets its path and outlives it.
  ServedApp app{tmp.path()};
  fs::path vault() const { return app.data_dir() / "account_vault.json"; }
  fs::path remember() const { return app.data_dir() / "remember_me.txt"; }
};

TEST_F(Accounts, SavedAccountSignsInAfterARestart) {
  Reply saved = app.invoke("save_account_info", account("ana@example.com", "s3cret pass"));
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_TRUE(saved.value.is_null());
  // Having just created the account is enough to remember it; no `verify_password` call is needed
  // first.
  ASSERT_TRUE(app.invoke("set_remembered_email", {{"email", "ana@example.com"}}).ok);

  // The vault: one line, an array of one record with "email" then "password",
  // the password stored as an Argon2id hash, the file private to the user.
  const std::string text = read(vault());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The search for a space starts at the hash marker and runs to the end of the text. The prefix
  // check that follows proves the marker is really there.
  EXPECT_EQ(text.find(' ', text.find("$argon2id")), std::string::npos);
  // `rfind` with position 0 can only match at the very start, so this is a prefix test that also
  // fixes the key order.
  EXPECT_EQ(text.rfind("[{\"email\":\"ana@example.com\",\"password\":\"$argon2id$", 0), 0u) << text;
  EXPECT_EQ(text.find("s3cret pass"), std::string::npos);
  EXPECT_EQ(mode_of(vault()), 0600u);
  EXPECT_EQ(mode_of(remember()), 0600u);
  // The password must not reach the program's log output either.
  EXPECT_EQ(app.stderr_text().find("s3cret"), std::string::npos);

  // From here the answers have to come from the files, not from what the first process held in
  // memory.
  app.restart();

  // Exact equality also shows that the listing carries emails only, with no password field or
  // hash.
  EXPECT_EQ(app.invoke("get_all_accounts").value, nlohmann::json::parse(R"([{"email":"ana@example.com"}])"));
  EXPECT_EQ(app.invoke("verify_password", {{"email", "ana@example.com"}, {"password", "s3cret pass"}}).value, true);
  // Differs from the saved password by one capital letter. A wrong password and, below, an unknown
  // email both answer false.
  EXPECT_EQ(app.invoke("verify_password", {{"email", "ana@example.com"}, {"password", "s3cret Pass"}}).value, false);
  EXPECT_EQ(app.invoke("verify_password", {{"email", "bob@example.com"}, {"password", "s3cret pass"}}).value, false);
  EXPECT_EQ(app.invoke("get_remembered_email").value, "ana@example.com");
}

TEST_F(Accounts, EmailsAreCaseSensitiveAndEveryHashIsSalted) {
  ASSERT_TRUE(app.invoke("save_account_info", account("Ana@example.com", "same")).ok);
  ASSERT_TRUE(app.invoke("save_account_info", account("ana@example.com", "same")).ok);
  EXPECT_EQ(app.invoke("get_all_accounts").value,
            nlohmann::json::parse(R"([{"email":"Ana@example.com"},{"email":"ana@example.com"}])"));
  auto records = nlohmann::json::parse(read(vault()));
  ASSERT_EQ(records.size(), 2u);
  // Both accounts use the password "same", so only a salt drawn for each hash makes the stored
  // strings differ.
  EXPECT_NE(records[0]["password"], records[1]["password"]);
  EXPECT_NE(records[0]["password"], "same");
}

TEST_F(Accounts, DuplicateIsRefusedAndTheVaultStaysByteForByte) {
  ASSERT_TRUE(app.invoke("save_account_info", account("ana@example.com", "one")).ok);
  const std::string before = read(vault());
  Reply dup = app.invoke("save_account_info", account("ana@example.com", "two"));
  EXPECT_FALSE(dup.ok);
  EXPECT_EQ(dup.error, "An account with this email already exists.");
  // Comparing bytes is strict enough to catch a rewrite with the same email, since hashing again
  // would bring a new salt and so a new string.
  EXPECT_EQ(read(vault()), before);
}

TEST_F(Accounts, ReplacingAnAccountNeedsThatAccountSignedIn) {
  ASSERT_TRUE(app.invoke("save_account_info", account("first@example.com", "a")).ok);
  ASSERT_TRUE(app.invoke("save_account_info", account("ana@example.com", "old")).ok);
  const std::string before = read(vault());
  // Creating the account in this run does not count as signing in for a replacement, even with the
  // overwrite flag set.
  Reply refused = app.invoke("save_account_info", account("ana@example.com", "new", true));
  EXPECT_EQ(refused.error, "Sign in as this account before replacing it.");
  EXPECT_EQ(read(vault()), before);

  // Signed in as someone else is not enough.
  ASSERT_EQ(app.invoke("verify_password", {{"email", "first@example.com"}, {"password", "a"}}).value, true);
  EXPECT_FALSE(app.invoke("save_account_info", account("ana@example.com", "new", true)).ok);

  ASSERT_EQ(app.invoke("verify_password", {{"email", "ana@example.com"}, {"password", "old"}}).value, true);
  Reply replaced = app.invoke("save_account_info", account("ana@example.com", "new", true));
  ASSERT_TRUE(replaced.ok) << replaced.error;
  // Replaced in place.
  EXPECT_EQ(app.invoke("get_all_accounts").value,
            nlohmann::json::parse(R"([{"email":"first@example.com"},{"email":"ana@example.com"}])"));
  // The new password works and the old one stops working, so the record was exchanged rather than
  // a second one added.
  EXPECT_EQ(app.invoke("verify_password", {{"email", "ana@example.com"}, {"password", "new"}}).value, true);
  EXPECT_EQ(app.invoke("verify_password", {{"email", "ana@example.com"}, {"password", "old"}}).value, false);
}

TEST_F(Accounts, WithoutAVault) {
  // A missing vault lists as an empty array and verifies as false, but a password change reports
  // it as an error.
  EXPECT_EQ(app.invoke("get_all_accounts").value, nlohmann::json::array());
  EXPECT_EQ(app.invoke("verify_password", {{"email", "a@b"}, {"password", "x"}}).value, false);
  Reply upd = app.invoke("update_password", {{"email", "a@b"}, {"oldPass", "x"}, {"newPass", "y"}});
  EXPECT_EQ(upd.error, "Account vault not found.");
  // With nothing remembered the answer is the string "None", not a null.
  EXPECT_EQ(app.invoke("get_remembered_email").value, "None");
  // Without a vault the reset succeeds with nobody signed in; once an account exists it asks for a
  // sign-in.
  Reply reset = app.invoke("factory_reset_backend");
  EXPECT_TRUE(reset.ok) << reset.error;
  EXPECT_TRUE(reset.value.is_null());
  // The folder is not created by these commands.
  EXPECT_FALSE(fs::exists(app.data_dir()));
  // "None" needs no sign-in, so what fails here is the write itself: the data folder does not
  // exist and this command does not create it.
  Reply remember = app.invoke("set_remembered_email", {{"email", "None"}});
  EXPECT_EQ(remember.error, "No such file or directory");
}

TEST_F(Accounts, PasswordChange) {
  ASSERT_TRUE(app.invoke("save_account_info", account("ana@example.com", "old")).ok);
  EXPECT_EQ(app.invoke("update_password", {{"email", "bob@example.com"}, {"oldPass", "old"}, {"newPass", "n"}}).error,
            "Account not found.");
  const std::string before = read(vault());
  EXPECT_EQ(app.invoke("update_password", {{"email", "ana@example.com"}, {"oldPass", "wrong"}, {"newPass", "n"}}).error,
            "Current password incorrect.");
  // A refused change must leave the vault as it was, down to the salt.
  EXPECT_EQ(read(vault()), before);
  Reply ok = app.invoke("update_password", {{"email", "ana@example.com"}, {"oldPass", "old"}, {"newPass", "new"}});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(ok.value.is_null());
  EXPECT_EQ(app.invoke("verify_password", {{"email", "ana@example.com"}, {"password", "new"}}).value, true);
  EXPECT_EQ(app.invoke("verify_password", {{"email", "ana@example.com"}, {"password", "old"}}).value, false);
  // Rewriting the vault must not loosen the permissions it was created with.
  EXPECT_EQ(mode_of(vault()), 0600u);
}

TEST_F(Accounts, AnUnreadableVaultIsMovedAsideNotOverwritten) {
  fs::create_directories(app.data_dir());
  // Cut off right after the "password" key, so the JSON has no value there and cannot be parsed.
  const std::string broken = "[{\"email\":\"ana@example.com\",\"password\":";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next command reads it.
  std::ofstream(vault()) << broken;

  Reply all = app.invoke("get_all_accounts");
  EXPECT_FALSE(all.ok);
  EXPECT_NE(all.error.find("parse error"), std::string::npos) << all.error;
  Reply upd = app.invoke("update_password", {{"email", "ana@example.com"}, {"oldPass", "x"}, {"newPass", "y"}});
  EXPECT_NE(upd.error.find("parse error"), std::string::npos) << upd.error;
  // Unlike listing and updating, verifying answers a plain false here instead of passing on the
  // parse error.
  EXPECT_EQ(app.invoke("verify_password", {{"email", "ana@example.com"}, {"password", "x"}}).value, false);
  EXPECT_EQ(read(vault()), broken);

  // Saving is the command that moves the broken vault aside and starts a new one, which then holds
  // only bob.
  ASSERT_TRUE(app.invoke("save_account_info", account("bob@example.com", "pw")).ok);
  EXPECT_EQ(app.invoke("get_all_accounts").value, nlohmann::json::parse(R"([{"email":"bob@example.com"}])"));
  int aside = 0;
  for (auto& e : fs::directory_iterator(app.data_dir())) {
    // Only the fixed start of the name is matched, as the rest varies. Exactly one such file must
    // exist, with the broken text intact.
    if (e.path().filename().string().rfind("account_vault.json.unreadable-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read(e.path()), broken);
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(Accounts, RememberedEmailIsKeptVerbatim) {
  // `set_remembered_email` does not create the folder, and no account has been saved yet that
  // would have.
  fs::create_directories(app.data_dir());
  ASSERT_TRUE(app.invoke("set_remembered_email", {{"email", "None"}}).ok);
  EXPECT_EQ(app.invoke("get_remembered_email").value, "None");
  ASSERT_TRUE(app.invoke("save_account_info", account(" ana@example.com\n", "pw")).ok);
  ASSERT_TRUE(app.invoke("set_remembered_email", {{"email", " ana@example.com\n"}}).ok);
  // The leading space and the trailing newline must survive; trimming on write or read would no
  // longer match the saved account.
  EXPECT_EQ(read(remember()), " ana@example.com\n");
  EXPECT_EQ(app.invoke("get_remembered_email").value, " ana@example.com\n");
}

TEST_F(Accounts, FactoryResetNeedsASignedInUserAndTouchesOnlyTheAccountFiles) {
  ASSERT_TRUE(app.invoke("save_account_info", account("ana@example.com", "pw")).ok);
  // Puts the remember file in place without signing anyone in, so its removal by the reset can be
  // observed.
  ASSERT_TRUE(app.invoke("set_remembered_email", {{"email", "None"}}).ok);
  std::ofstream(app.data_dir() / "session_overview.jpg") << "jpeg";

  Reply refused = app.invoke("factory_reset_backend");
  EXPECT_EQ(refused.error, "Sign in before performing a factory reset.");
  EXPECT_TRUE(fs::exists(vault()));

  ASSERT_EQ(app.invoke("verify_password", {{"email", "ana@example.com"}, {"password", "pw"}}).value, true);
  Reply reset = app.invoke("factory_reset_backend");
  ASSERT_TRUE(reset.ok) << reset.error;
  EXPECT_FALSE(fs::exists(vault()));
  EXPECT_FALSE(fs::exists(remember()));
  EXPECT_TRUE(fs::exists(app.data_dir() / "session_overview.jpg"));
  EXPECT_EQ(app.invoke("get_all_accounts").value, nlohmann::json::array());
}

TEST_F(Accounts, RememberedAccountStaysSignedInAcrossARestart) {
  ASSERT_TRUE(app.invoke("save_account_info", account("ana@example.com", "pw")).ok);
  ASSERT_TRUE(app.invoke("set_remembered_email", {{"email", "ana@example.com"}}).ok);
  app.restart();
  // No password was given in either run: the remembered email, read back after the restart, counts
  // as the sign-in.
  Reply reset = app.invoke("factory_reset_backend");
  EXPECT_TRUE(reset.ok) << reset.error;
}

TEST_F(Accounts, OnlyAnAccountWhosePasswordWasGivenCanBeRemembered) {
  ASSERT_TRUE(app.invoke("save_account_info", account("victim@example.com", "victim pw")).ok);
  // Remembering "None" makes the restart begin with nobody signed in, so the creation above no
  // longer counts.
  ASSERT_TRUE(app.invoke("set_remembered_email", {{"email", "None"}}).ok);
  app.restart();

  // Another caller, with an account of its own, names the victim.
  ASSERT_TRUE(app.invoke("save_account_info", account("eve@example.com", "eve pw")).ok);
  ASSERT_EQ(app.invoke("verify_password", {{"email", "eve@example.com"}, {"password", "eve pw"}}).value, true);
  EXPECT_EQ(app.invoke("verify_password", {{"email", "victim@example.com"}, {"password", "guess"}}).value, false);
  // An existing, an unknown and an empty email get the same refusal, so the answer does not reveal
  // which accounts exist.
  for (const char* email : {"victim@example.com", "nobody@example.com", ""}) {
    Reply r = app.invoke("set_remembered_email", {{"email", email}});
    EXPECT_EQ(r.error, "Sign in as this account before remembering it.") << email;
  }
  // The refused calls wrote nothing, so the restart finds nobody to sign in.
  EXPECT_EQ(read(remember()), "None");
  app.restart();
  // Nothing made the victim count as signed in.
  EXPECT_EQ(app.invoke("save_account_info", account("victim@example.com", "taken", true)).error,
            "Sign in as this account before replacing it.");
  EXPECT_EQ(app.invoke("factory_reset_backend").error, "Sign in before performing a factory reset.");
  // The original password still verifies, so the refused replacement changed nothing; this sign-in
  // also permits the remembering below.
  EXPECT_EQ(app.invoke("verify_password", {{"email", "victim@example.com"}, {"password", "victim pw"}}).value, true);

  // "Remember Me" after signing in with the password, and after creating the
  // account (setup remembers it right away), keeps working across a restart.
  ASSERT_TRUE(app.invoke("set_remembered_email", {{"email", "victim@example.com"}}).ok);
  app.restart();
  EXPECT_EQ(app.invoke("get_remembered_email").value, "victim@example.com");
  EXPECT_TRUE(app.invoke("save_account_info", account("victim@example.com", "new pw", true)).ok);
  ASSERT_TRUE(app.invoke("save_account_info", account("new@example.com", "pw")).ok);
  ASSERT_TRUE(app.invoke("set_remembered_email", {{"email", "new@example.com"}}).ok);
  app.restart();
  EXPECT_TRUE(app.invoke("factory_reset_backend").ok);
  // After a reset no password given before it counts any more.
  EXPECT_EQ(app.invoke("set_remembered_email", {{"email", "victim@example.com"}}).error,
            "Sign in as this account before remembering it.");
}

TEST_F(Accounts, EmptyAndOversizedValuesAreRefused) {
  // 10 MiB stays below the transport's default body limit of 128 MiB, so the refusal comes from
  // the command's own length check.
  const std::string huge_email(10u << 20, 'a');
  // One byte over the limit of 1024.
  const std::string long_password(1025, 'p');
  const struct {
    const char* command;
    nlohmann::json args;
    const char* error;
  } cases[] = {
      {"save_account_info", account("", "pw"), "Email must not be empty."},
      {"save_account_info", account("ana@example.com", ""), "Password must not be empty."},
      {"save_account_info", account(huge_email + "@example.com", "pw"), "Email is too long (at most 254 bytes)."},
      {"save_account_info", account("ana@example.com", long_password), "Password is too long (at most 1024 bytes)."},
      {"verify_password", {{"email", huge_email}, {"password", "pw"}}, "Email is too long (at most 254 bytes)."},
      {"verify_password",
       {{"email", "ana@example.com"}, {"password", long_password}},
       "Password is too long (at most 1024 bytes)."},
      {"update_password",
       {{"email", "ana@example.com"}, {"oldPass", "pw"}, {"newPass", ""}},
       "Password must not be empty."},
      {"update_password",
       {{"email", "ana@example.com"}, {"oldPass", "pw"}, {"newPass", long_password}},
       "Password is too long (at most 1024 bytes)."},
  };
  for (const auto& c : cases) EXPECT_EQ(app.invoke(c.command, c.args).error, c.error) << c.command;
  // No refused save left a vault behind. The `update_password` cases therefore ran without one and
  // still got the length or empty error, so values are checked before the vault is looked for.
  EXPECT_FALSE(fs::exists(vault()));
  // The longest allowed values are taken.
  const std::string longest = std::string(242, 'a') + "@example.com";
  // 242 letters plus the 12 characters of "@example.com" make 254, exactly the limit.
  ASSERT_EQ(longest.size(), 254u);
  ASSERT_TRUE(app.invoke("save_account_info", account(longest, std::string(1024, 'p'))).ok);
  EXPECT_EQ(app.invoke("verify_password", {{"email", longest}, {"password", std::string(1024, 'p')}}).value, true);
  Reply same =
      app.invoke("update_password", {{"email", longest}, {"oldPass", std::string(1024, 'p')}, {"newPass", "pw"}});
  EXPECT_TRUE(same.ok) << same.error;
}

TEST_F(Accounts, ArgumentErrorsNameTheKey) {
  // The password is missing altogether; in the next call the email is present but a number, nested
  // under "config". Either way the message names the key in backticks.
  Reply r = app.invoke("verify_password", {{"email", "a@b"}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("`password`"), std::string::npos) << r.error;
  Reply t = app.invoke("save_account_info", {{"config", {{"email", 5}, {"password", "x"}}}, {"allowOverwrite", false}});
  EXPECT_NE(t.error.find("`email`"), std::string::npos) << t.error;
}

}  // namespace
}  // namespace kvtest

// Local accounts: the account vault (account_vault.json) and the remembered
// email (remember_me.txt) in the application data folder.
//
// Passwords are hashed with Argon2id (libsodium crypto_pwhash_str: random salt,
// self-describing stored text) and never logged or answered. Both files are
// replaced atomically (temporary file, fsync, rename; mode 0600) while holding
// the account lock, so two updates never interleave. A vault that cannot be
// read or parsed is moved aside, never overwritten. Replacing an existing
// account or wiping the accounts needs a signed-in user. Only an account whose
// password was given this run (signed in, or created) may be remembered, since
// the remembered account counts as signed in at the next start.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include "commands/Commands.h"
#include "core/Files.h"
#include "core/LocalTime.h"

namespace kvdesk {

namespace {

// The hash is the self-describing Argon2id text. The file stores it under the key "password".
struct Account {
  std::string email;
  std::string hash;
};

// Upper bounds handed to read_file, 16 MiB for the vault and 64 KiB for the remembered email.
constexpr std::uint64_t kMaxVaultBytes = 16u << 20;
constexpr std::uint64_t kMaxRememberBytes = 64u << 10;
constexpr std::size_t kMaxEmailBytes = 254;  // the longest address mail can carry
constexpr std::size_t kMaxPasswordBytes = 1024;

// The limit counts bytes, not characters, so an address with non-ASCII letters reaches it sooner.
void check_email(const std::string& email) {
  if (email.empty()) throw CommandError("Email must not be empty.");
  if (email.size() > kMaxEmailBytes)
    throw CommandError("Email is too long (at most " + std::to_string(kMaxEmailBytes) + " bytes).");
}

// Passwords to be stored must not be empty. Those merely compared with a stored hash may be, and
// pass true.
void check_password(const std::string& password, bool may_be_empty = false) {
  if (password.empty() && !may_be_empty) throw CommandError("Password must not be empty.");
  if (password.size() > kMaxPasswordBytes)
    throw CommandError("Password is too long (at most " + std::to_string(kMaxPasswordBytes) + " bytes).");
}

// Missing and damaged are kept apart because the callers react differently: a missing vault can
// simply be created, while a damaged one must be moved aside before a new one is written.
enum class VaultState { kLoaded, kMissing, kUnreadable, kUnparsable };

struct Vault {
  VaultState state = VaultState::kMissing;
  std::vector<Account> accounts;
  std::string error;  // the system's or the parser's text
};

// Reports a missing or damaged vault through the state instead of throwing, and leaves accounts
// empty unless the state is kLoaded. Callers must look at the state before they take an empty list
// to mean that there are no accounts.
Vault load_vault(const fs::path& file) {
  Vault v;
  std::error_code ec;
  // exists() answers false both for a missing file and for a failed lookup. Only ec tells them
  // apart, since a plain missing file leaves it clear.
  if (!fs::exists(file, ec)) {
    v.state = ec ? VaultState::kUnreadable : VaultState::kMissing;
    v.error = ec ? ec.message() : "";
    return v;
  }
  std::string text;
  try {
    text = read_file(file, kMaxVaultBytes);
  } catch (const CommandError& e) {
    v.state = VaultState::kUnreadable;
    v.error = e.what();
    return v;
  }
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_array()) throw CommandError("invalid type: expected a sequence of accounts");
    // One bad record rejects the whole vault. Skipping it would let the next save write the list
    // back without that account.
    for (const auto& r : j) {
      if (!r.is_object()) throw CommandError("invalid type: expected an account record");
      if (!r.contains("email") || !r["email"].is_string()) throw CommandError("missing field `email`");
      if (!r.contains("password") || !r["password"].is_string()) throw CommandError("missing field `password`");
      v.accounts.push_back({r["email"].get<std::string>(), r["password"].get<std::string>()});
    }
    v.state = VaultState::kLoaded;
  } catch (const std::exception& e) {
    // Drops the records read before the bad one, so a half-read list never reaches a caller.
    v.accounts.clear();
    v.state = VaultState::kUnparsable;
    v.error = e.what();
  }
  return v;
}

// The ordered type writes the email before the password. Only these two fields are written, so
// other fields in a loaded record are lost on the next save.
std::string serialise(const std::vector<Account>& accounts) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& a : accounts) {
    nlohmann::ordered_json r;
    r["email"] = a.email;
    r["password"] = a.hash;
    arr.push_back(std::move(r));
  }
  return arr.dump();
}

// Compares bytes exactly, so case matters. The pointer leads into the vector and is invalid once
// the vector grows or goes away.
Account* find_account(std::vector<Account>& accounts, const std::string& email) {
  for (auto& a : accounts) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

// Takes the password by value so that it can wipe its own copy; callers move theirs in. The salt
// is random, so hashing the same password twice gives different texts, and stored hashes can't be
// compared with ==.
std::string hash_password(std::string password) {
  // A repeated sodium_init() answers 1, so only a negative result is a failure.
  if (sodium_init() < 0) throw CommandError("Password hashing is unavailable");
  char out[crypto_pwhash_STRBYTES];
  int r = crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE);
  // Wiped before the result is checked, so that the failure path clears it too.
  sodium_memzero(password.data(), password.size());
  if (r != 0) throw CommandError("Password hashing failed (out of memory)");
  return std::string(out);
}

bool password_matches(const std::string& stored, std::string password) {
  if (sodium_init() < 0) return false;
  // A valid stored text fits in crypto_pwhash_STRBYTES with its NUL, so anything longer is refused
  // without hashing. Cost and salt are read from the stored text itself, so hashes made with other
  // cost settings still verify.
  bool ok = stored.size() < crypto_pwhash_STRBYTES &&
            crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
  sodium_memzero(password.data(), password.size());
  return ok;
}

// Moves an unreadable vault out of the way ("account_vault.json.unreadable-<time>")
// so that its bytes survive; answers where it went.
fs::path move_aside(const fs::path& file) {
  const std::string stamp = local_time_text("%Y%m%d-%H%M%S");
  // The first try has no counter; if that name is taken, "-1", "-2" and so on follow.
  for (int n = 0;; ++n) {
    fs::path target = file;
    target += std::string(".unreadable-") + stamp + (n ? "-" + std::to_string(n) : "");
    // link() fails with EEXIST when the target exists, where rename() would replace it. An earlier
    // copy from the same second is therefore kept, and the old name goes only once the new one is
    // in place.
    if (::link(file.c_str(), target.c_str()) == 0) {
      ::unlink(file.c_str());
      return target;
    }
    if (errno != EEXIST) throw CommandError(system_error_text(errno));
  }
}

// lstat() does not follow links, so a dangling symbolic link counts as an entry. That matches
// unlink(), which removes the link itself.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

constexpr const char* kSignInRequiredReplace = "Sign in as this account before replacing it.";
constexpr const char* kSignInRequiredReset = "Sign in before performing a factory reset.";
constexpr const char* kSignInRequiredRemember = "Sign in as this account before remembering it.";
constexpr const char* kNobody = "None";

}  // namespace

// Any failure leaves nobody signed in and is not reported. The email is not added to the proven
// ones, since no password was given.
void restore_remembered_sign_in(Context& ctx) {
  try {
    const auto dir = ctx.paths.data_dir();
    std::string email = read_file(dir / kRememberFile, kMaxRememberBytes);
    if (email.empty() || email == kNobody) return;
    auto vault = load_vault(dir / kVaultFile);
    // The account must still be in a loaded vault. The file's text is compared untrimmed, so even
    // a trailing newline would prevent a match.
    if (vault.state == VaultState::kLoaded && find_account(vault.accounts, email)) ctx.state.set_signed_in(email);
  } catch (const std::exception&) {
  }
}

void install_account_commands(CommandRouter& router) {
  router.handle("save_account_info", [](const Args& args, Context& ctx) -> nlohmann::json {
    const auto& config = args.object("config");
    Args cfg("save_account_info", config);
    const std::string email = cfg.string("email");
    std::string password = cfg.string("password");
    const bool allow_overwrite = args.boolean("allowOverwrite");
    check_email(email);
    check_password(password);

    const fs::path dir = ctx.paths.data_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw CommandError(ec.message());
    const fs::path file = dir / kVaultFile;

    // Both locks are held from the load to the write. An update waiting here then reads the
    // finished result instead of overwriting it with an older list.
    std::lock_guard lock(ctx.account_mutex);
    FolderLock folder_lock(dir);
    Vault vault = load_vault(file);
    Account* existing = find_account(vault.accounts, email);
    if (existing && !allow_overwrite) throw CommandError("An account with this email already exists.");
    // Holds for a signed-out user as well, because an empty optional differs from any email.
    if (existing && ctx.state.signed_in() != email) throw CommandError(kSignInRequiredReplace);

    // Hashing can fail, so it comes before the old vault is moved and before the list is changed.
    std::string hash = hash_password(std::move(password));
    if (existing) {
      existing->email = email;
      existing->hash = std::move(hash);
    } else {
      vault.accounts.push_back({email, std::move(hash)});
    }

    fs::path aside;
    // For a damaged vault the loaded list was empty, so the new file will hold just this account.
    // A missing vault leaves aside empty.
    if (vault.state == VaultState::kUnreadable || vault.state == VaultState::kUnparsable) aside = move_aside(file);
    try {
      write_file_atomic(file, serialise(vault.accounts), 0600);
    } catch (...) {
      // If the write failed, the old file gets its name back, so a failed save does not look like
      // a missing vault next time.
      if (!aside.empty()) ::rename(aside.c_str(), file.c_str());
      throw;
    }
    // Creating an account allows it to be remembered but does not sign it in.
    ctx.state.add_proven(email);
    return nullptr;
  });

  router.handle("verify_password", [](const Args& args, Context& ctx) -> nlohmann::json {
    const std::string email = args.string("email");
    std::string password = args.string("password");
    // Empty values are only checked (an older vault may hold them), never stored.
    if (email.size() > kMaxEmailBytes) check_email(email);
    check_password(password, true);
    const fs::path dir = ctx.paths.data_dir();
    // Read without the lock: the file is replaced by rename, so a reader sees either the old vault
    // or the new one, never a mixture.
    Vault vault = load_vault(dir / kVaultFile);
    if (vault.state != VaultState::kLoaded) return false;
    Account* a = find_account(vault.accounts, email);
    // An unknown email, a wrong password and an unusable vault all answer false, so the caller
    // cannot tell which it was.
    if (!a) return false;
    bool ok = password_matches(a->hash, std::move(password));
    if (ok) {
      // The two marks serve different checks: being signed in permits replacing the account and a
      // factory reset, being proven permits remembering it.
      ctx.state.set_signed_in(email);
      ctx.state.add_proven(email);
    }
    return ok;
  });

  router.handle("update_password", [](const Args& args, Context& ctx) -> nlohmann::json {
    const std::string email = args.string("email");
    std::string old_pass = args.string("oldPass");
    std::string new_pass = args.string("newPass");
    if (email.size() > kMaxEmailBytes) check_email(email);
    check_password(old_pass, true);
    check_password(new_pass);
    const fs::path dir = ctx.paths.data_dir();
    const fs::path file = dir / kVaultFile;
    if (!entry_exists(file)) throw CommandError("Account vault not found.");

    std::lock_guard lock(ctx.account_mutex);
    FolderLock folder_lock(dir);
    Vault vault = load_vault(file);
    // Asked again under the lock, since a factory reset may have removed the file after the first
    // check.
    if (vault.state == VaultState::kMissing) throw CommandError("Account vault not found.");
    // Unlike saving, this does not move a damaged vault aside: without the old record there is
    // nothing to update.
    if (vault.state != VaultState::kLoaded) throw CommandError(vault.error);
    Account* a = find_account(vault.accounts, email);
    if (!a) throw CommandError("Account not found.");
    if (!password_matches(a->hash, std::move(old_pass))) throw CommandError("Current password incorrect.");
    // Reached only after the old password matched. That match is the proof here, so no signed-in
    // user is required.
    a->hash = hash_password(std::move(new_pass));
    write_file_atomic(file, serialise(vault.accounts), 0600);
    return nullptr;
  });

  router.handle("get_all_accounts", [](const Args&, Context& ctx) -> nlohmann::json {
    Vault vault = load_vault(ctx.paths.data_dir() / kVaultFile);
    if (vault.state == VaultState::kUnparsable) throw CommandError(vault.error);
    nlohmann::json out = nlohmann::json::array();
    // Only the emails leave the backend; the hashes stay here. A missing vault gives an empty
    // array.
    for (const auto& a : vault.accounts) out.push_back({{"email", a.email}});
    return out;
  });

  router.handle("set_remembered_email", [](const Args& args, Context& ctx) -> nlohmann::json {
    const std::string email = args.string("email");
    // The remembered account is signed in at the next start, so naming one
    // needs its password this run; forgetting ("None") is always allowed.
    if (email != kNobody && !ctx.state.proven(email)) throw CommandError(kSignInRequiredRemember);
    const fs::path dir = ctx.paths.data_dir();
    std::lock_guard lock(ctx.account_mutex);
    FolderLock folder_lock(dir);
    // Forgetting writes the text "None" rather than deleting the file, and the readers treat that
    // text as nobody.
    write_file_atomic(dir / kRememberFile, email, 0600);
    return nullptr;
  });

  router.handle("get_remembered_email", [](const Args&, Context& ctx) -> nlohmann::json {
    const fs::path dir = ctx.paths.data_dir();
    try {
      std::string text = read_file(dir / kRememberFile, kMaxRememberBytes);
      // Invalid UTF-8 could not be serialised as JSON in the answer, so it counts as nobody
      // remembered.
      if (!is_valid_utf8(text)) return kNobody;
      return text;
    } catch (const CommandError&) {
      return kNobody;
    }
  });

  router.handle("factory_reset_backend", [](const Args&, Context& ctx) -> nlohmann::json {
    const fs::path dir = ctx.paths.data_dir();
    std::lock_guard lock(ctx.account_mutex);
    FolderLock folder_lock(dir);
    // Only a signed-in user may wipe accounts; a vault with no readable
    // account has nobody to sign in and may always be reset.
    Vault vault = load_vault(dir / kVaultFile);
    if (vault.state == VaultState::kLoaded && !vault.accounts.empty()) {
      auto who = ctx.state.signed_in();
      // Being signed in is not enough: the user must also have an account in this vault.
      if (!who || !find_account(vault.accounts, *who)) throw CommandError(kSignInRequiredReset);
    }
    for (const char* name : {kVaultFile, kRememberFile}) {
      const fs::path p = dir / name;
      // Skipping absent files lets a partly failed reset be repeated. Once the vault is gone its
      // state is kMissing, and the sign-in check above no longer applies.
      if (!entry_exists(p)) continue;
      if (::unlink(p.c_str()) != 0) throw CommandError("Failed to delete file: " + system_error_text(errno));
    }
    // Cleared after both files are gone, so a reset that throws on the way leaves the sign-in as
    // it was.
    ctx.state.set_signed_in(std::nullopt);
    ctx.state.clear_proven();
    return nullptr;
  });
}

}  // namespace kvdesk

/*
 * Decides whether a path text may be used, by comparing it with lists of denied and permitted
 * places. Each place is kept as written and as resolved through symbolic links. check() goes
 * through the denials first, so no root or grant can override them. One mutex guards all the
 * lists.
 */
#include "core/PathPolicy.h"

#include <system_error>

#include "core/CommandError.h"

namespace kvdesk {

// weakly_canonical resolves the part that exists and appends the rest, so a file still to be
// created can be checked as well.
fs::path PathPolicy::resolve(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return {};
  return r.lexically_normal();
}

PathPolicy::Entry PathPolicy::make_entry(const fs::path& p) {
  Entry e;
  e.lexical = p.lexically_normal();
  e.resolved = resolve(e.lexical);
  return e;
}

// Compares whole path components, not characters: /data/app contains /data/app/x but not
// /data/application. An empty path on either side never matches, so an unresolved place contains
// nothing.
bool PathPolicy::within(const fs::path& inner, const fs::path& outer) {
  if (outer.empty() || inner.empty()) return false;
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

void PathPolicy::add_root(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  roots_.push_back(make_entry(folder));
}

void PathPolicy::deny(const fs::path& path) {
  std::lock_guard lock(mutex_);
  denied_.push_back(make_entry(path));
}

void PathPolicy::deny_name_prefix(const fs::path& folder, const std::string& prefix) {
  std::lock_guard lock(mutex_);
  denied_prefixes_.emplace_back(make_entry(folder), prefix);
}

void PathPolicy::grant_file(const fs::path& file) {
  std::lock_guard lock(mutex_);
  files_.push_back(make_entry(file));
}

void PathPolicy::grant_tree(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  trees_.push_back(make_entry(folder));
}

fs::path PathPolicy::check(std::string_view text) const {
  if (text.empty() || text.find('\0') != std::string_view::npos) throw CommandError(kNotPermitted);
  const fs::path lexical = fs::path(std::string(text)).lexically_normal();
  if (!lexical.is_absolute()) throw CommandError(kNotPermitted);
  const fs::path resolved = resolve(lexical);
  if (resolved.empty()) throw CommandError(kNotPermitted);

  std::lock_guard lock(mutex_);
  for (const Entry& d : denied_) {
    // Roots and denied places may be created after start-up: resolve them now.
    fs::path dr = resolve(d.lexical);
    // The resolved form catches a link that leads into a denied place; the lexical form catches a
    // link that sits inside one and leads out.
    if (within(resolved, dr) || within(lexical, d.lexical)) throw CommandError(kNotPermitted);
  }
  for (const auto& [folder, prefix] : denied_prefixes_) {
    fs::path fr = resolve(folder.lexical);
    for (const fs::path* p : {&resolved, &lexical}) {
      // The entry itself or anything below it.
      for (fs::path walk = *p; walk.has_relative_path(); walk = walk.parent_path()) {
        if ((walk.parent_path() == fr || walk.parent_path() == folder.lexical) &&
            walk.filename().string().rfind(prefix, 0) == 0)
          throw CommandError(kNotPermitted);
      }
    }
  }
  for (const Entry& f : files_) {
    // Grants keep the target found when they were added, so a link changed later does not carry
    // the grant to its new target. The text as written counts only if that resolution failed.
    if (f.resolved.empty() ? lexical == f.lexical : resolved == f.resolved) return lexical;
  }
  for (const Entry& t : trees_) {
    if (!t.resolved.empty() && within(resolved, t.resolved)) return lexical;
  }
  for (const Entry& r : roots_) {
    // Roots are resolved at each check, unlike grants. The path returned is the lexical one, with
    // its links still in it.
    if (within(resolved, resolve(r.lexical))) return lexical;
  }
  throw CommandError(kNotPermitted);
}

bool PathPolicy::permitted(std::string_view path) const {
  try {
    check(path);
    return true;
  } catch (const CommandError&) {
    return false;
  }
}

bool is_single_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

void require_single_file_name(std::string_view name) {
  if (!is_single_file_name(name)) throw CommandError("Invalid file name: " + std::string(name));
}

}  // namespace kvdesk

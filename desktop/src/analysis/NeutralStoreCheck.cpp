#include "NeutralStoreCheck.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Utf8.h"

namespace kvdesk::analysis {

namespace fs = std::filesystem;

namespace {

constexpr int kActionUnits = 15;
constexpr int kFeatures = 512;
constexpr std::uintmax_t kMaxStoreBytes = 256u << 20;

// Reads the store's fields the way the library does: text fields may be
// quoted (a doubled quote is one quote, line breaks allowed inside), other
// fields run to the next comma or the end of the record.
class Cursor {
 public:
  explicit Cursor(const std::string& text) : s_(text) {}

  bool at_end() const { return i_ >= s_.size(); }
  std::size_t line() const { return line_; }

  void skip_record() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    if (i_ < s_.size()) {
      ++i_;
      ++line_;
    }
  }

  bool at_record_end() const { return i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\r'; }

  std::string text() {
    std::string out;
    if (i_ < s_.size() && s_[i_] == '"') {
      ++i_;
      while (i_ < s_.size()) {
        if (s_[i_] == '"') {
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '"') {
            out.push_back('"');
            i_ += 2;
            continue;
          }
          ++i_;
          break;
        }
        if (s_[i_] == '\n') ++line_;
        out.push_back(s_[i_++]);
      }
      if (i_ < s_.size() && s_[i_] == ',') ++i_;
      return out;
    }
    return plain();
  }

  // A field up to the next comma (consumed) or the end of the record; false
  // when the record has ended.
  bool field(std::string& out) {
    if (at_record_end()) return false;
    out = plain();
    return true;
  }

 private:
  std::string plain() {
    std::string out;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '\n' && s_[i_] != '\r') out.push_back(s_[i_++]);
    if (i_ < s_.size() && s_[i_] == ',') ++i_;
    return out;
  }

  const std::string& s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
};

// A number as the library reads one: leading blanks skipped, a number at the
// start, anything after it ignored; read in the C locale whatever the process's.
bool number(const std::string& field, double& value) {
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  const char* start = field.c_str();
  char* end = nullptr;
  errno = 0;
  value = strtod_l(start, &end, c_locale);
  return end != start;
}

std::string column_name(int index) {
  static const char* kNames[kActionUnits] = {"AU01", "AU02", "AU04", "AU05", "AU06", "AU07", "AU09", "AU10",
                                             "AU12", "AU14", "AU15", "AU17", "AU23", "AU25", "AU45"};
  if (index < kActionUnits) return kNames[index];
  return "RF" + std::to_string(index - kActionUnits + 1);
}

}  // namespace

fs::path neutral_store_path() {
  const char* home = std::getenv("HOME");
  std::error_code ec;
  fs::path base = home != nullptr ? fs::path(home) : fs::current_path(ec);
  return base / ".local/share/KV.Quorin" / "neutral_data.csv";
}

std::string neutral_store_fault(const fs::path& file) {
  const std::string where = "the neutral-face store " + utf8_lossy(file.string());
  // Only a regular file is read, and not without bounds.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::string() : where + " cannot be opened";
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return where + " is not a regular file";
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxStoreBytes) return where + " is too large to check";
  std::ifstream in(file, std::ios::binary);
  if (!in) return where + " cannot be opened";
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  Cursor csv(text);
  csv.skip_record();  // the header
  int record = 0;
  while (!csv.at_end()) {
    ++record;
    const std::size_t line = csv.line();
    const std::string id = csv.text();
    csv.text();  // the name
    const std::string at = where + " is damaged at record " + std::to_string(record) + " (line " +
                           std::to_string(line) + ", face ID \"" + utf8_lossy(id) + "\"): ";
    std::string field;
    for (int k = 0; k < kActionUnits + kFeatures; ++k) {
      if (!csv.field(field))
        return at + "it ends after " + std::to_string(k) + " of its " + std::to_string(kActionUnits + kFeatures) +
               " numbers";
      double v = 0;
      if (!number(field, v)) return at + column_name(k) + " is not a number: \"" + utf8_lossy(field) + "\"";
      if (std::isfinite(v) && std::fabs(v) > 3.4028234663852886e38)
        return at + column_name(k) + " is beyond the range of the library's numbers: " + utf8_lossy(field);
    }
    csv.skip_record();
  }
  return {};
}

}  // namespace kvdesk::analysis

#include "core/CsvReader.h"

#include <map>

#include "core/CommandError.h"
#include "core/Files.h"

namespace kvdesk {

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  if (!is_valid_utf8(text)) throw CommandError("CSV error: invalid UTF-8 in the data");
  // A byte-order mark (as spreadsheet programs write it) is not part of the
  // first column's name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool in_quotes = false;
  bool field_started = false;  // the row has at least one field (even empty)
  std::size_t line = 1, row_line = 1;
  const std::size_t n = text.size();

  auto end_row = [&]() {
    bool blank = row.empty() && field.empty() && !field_started;
    if (!blank) {
      row.push_back(std::move(field));
      if (!rows.empty() && row.size() != rows.front().size()) {
        throw CommandError("CSV error: record " + std::to_string(rows.size()) + " (line: " + std::to_string(row_line) +
                           "): found record with " + std::to_string(row.size()) +
                           " fields, but the previous record has " + std::to_string(rows.front().size()) + " fields");
      }
      rows.push_back(std::move(row));
    }
    row.clear();
    field.clear();
    field_started = false;
  };

  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < n && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        if (c == '\n') ++line;
        field.push_back(c);
      }
      continue;
    }
    switch (c) {
      case '"':
        in_quotes = true;
        field_started = true;
        break;
      case ',':
        row.push_back(std::move(field));
        field.clear();
        field_started = true;
        break;
      case '\r':
        if (i + 1 < n && text[i + 1] == '\n') break;  // CRLF: the LF ends the row
        end_row();
        row_line = line;
        break;
      case '\n':
        end_row();
        ++line;
        row_line = line;
        break;
      default: field.push_back(c); field_started = true;
    }
  }
  if (in_quotes) throw CommandError("CSV error: line " + std::to_string(row_line) + ": unterminated quoted field");
  end_row();
  return rows;
}

nlohmann::json csv_to_objects(std::string_view text) {
  auto rows = parse_csv(text);
  nlohmann::json out = nlohmann::json::array();
  if (rows.empty()) return out;
  const auto& header = rows.front();
  // Each column must be addressable by its name: two columns of one name would
  // leave one of them out of every row.
  std::map<std::string_view, std::size_t> seen;
  for (std::size_t k = 0; k < header.size(); ++k) {
    auto [it, added] = seen.emplace(header[k], k);
    if (!added)
      throw CommandError("CSV error: the header names column \"" + header[k] + "\" twice (columns " +
                         std::to_string(it->second + 1) + " and " + std::to_string(k + 1) + ")");
  }
  // Each row's texts move into its object and the row is let go at once, so a
  // large file is not held as rows and as objects at the same time.
  for (std::size_t r = 1; r < rows.size(); ++r) {
    nlohmann::json obj = nlohmann::json::object();
    for (std::size_t k = 0; k < header.size(); ++k) obj[header[k]] = std::move(rows[r][k]);
    std::vector<std::string>().swap(rows[r]);
    out.push_back(std::move(obj));
  }
  return out;
}

}  // namespace kvdesk

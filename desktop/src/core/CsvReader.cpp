#include "core/CsvReader.h"

#include <map>

#include "core/CommandError.h"
#include "core/Files.h"

namespace kvdesk {

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  for_each_csv_record(text, [&rows](std::vector<std::string>& fields) { rows.push_back(std::move(fields)); });
  return rows;
}

void for_each_csv_record(std::string_view text, const std::function<void(std::vector<std::string>& fields)>& record) {
  if (!is_valid_utf8(text)) throw CommandError("CSV error: invalid UTF-8 in the data");
  // A byte-order mark (as spreadsheet programs write it) is not part of the
  // first column's name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t records = 0;
  std::size_t header_size = 0;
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
      if (records == 0) header_size = row.size();
      if (records > 0 && row.size() != header_size) {
        throw CommandError("CSV error: record " + std::to_string(records) + " (line: " + std::to_string(row_line) +
                           "): found record with " + std::to_string(row.size()) +
                           " fields, but the previous record has " + std::to_string(header_size) + " fields");
      }
      ++records;
      record(row);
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
}

namespace {

// The header's columns in ascending byte order of their names (the order a JSON
// object writes its keys in); a name given twice is refused.
std::vector<std::size_t> key_order(const std::vector<std::string>& header) {
  std::map<std::string_view, std::size_t> seen;
  for (std::size_t k = 0; k < header.size(); ++k) {
    auto [it, added] = seen.emplace(header[k], k);
    if (!added)
      throw CommandError("CSV error: the header names column \"" + header[k] + "\" twice (columns " +
                         std::to_string(it->second + 1) + " and " + std::to_string(k + 1) + ")");
  }
  std::vector<std::size_t> order;
  order.reserve(seen.size());
  for (const auto& [name, k] : seen) order.push_back(k);
  return order;
}

// A JSON string as the JSON library writes one (valid UTF-8 kept as it is;
// quote, backslash and control characters escaped).
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string csv_to_objects_text(std::string_view text) {
  std::string out = "[";
  std::vector<std::string> header;
  std::vector<std::string> keys;  // each key's JSON text and colon, in key order
  std::vector<std::size_t> order;
  bool first = true;
  for_each_csv_record(text, [&](std::vector<std::string>& fields) {
    if (first) {
      header = std::move(fields);
      order = key_order(header);
      for (std::size_t k : order) {
        std::string key;
        append_json_string(key, header[k]);
        key += ':';
        keys.push_back(std::move(key));
      }
      first = false;
      return;
    }
    if (out.size() > 1) out += ',';
    out += '{';
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) out += ',';
      out += keys[i];
      append_json_string(out, fields[order[i]]);
    }
    out += '}';
  });
  out += ']';
  return out;
}

nlohmann::json csv_to_objects(std::string_view text) {
  nlohmann::json out = nlohmann::json::array();
  std::vector<std::string> header;
  bool first = true;
  for_each_csv_record(text, [&](std::vector<std::string>& fields) {
    if (first) {
      // Each column must be addressable by its name: two columns of one name
      // would leave one of them out of every row.
      header = std::move(fields);
      (void)key_order(header);
      first = false;
      return;
    }
    nlohmann::json obj = nlohmann::json::object();
    for (std::size_t k = 0; k < header.size(); ++k) obj[header[k]] = std::move(fields[k]);
    out.push_back(std::move(obj));
  });
  return out;
}

}  // namespace kvdesk

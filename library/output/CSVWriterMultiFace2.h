#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "output/CSVWriter.h"
#include "runtime/KVPlatformFiles.h"

namespace tvk {

// The results file: one header line, then one row per face per frame, with the column groups
// that the configuration selects. When writing stops the file is post-processed: the identity
// that re-identification finally gave each track is written into every row of that track.
class CSVWriterMultiFace2 : public CSVWriter {
public:
    // Appends one entry's values (no trailing separator) for face `face` of the frame.
    using ColumnFunction = std::function<void(std::string& out, const CSVData& data, size_t face)>;
    struct Column {
        std::string header;  // one or more column names, joined with ","
        ColumnFunction write;
    };

    CSVWriterMultiFace2();
    // Closes an open file without post-processing it.
    ~CSVWriterMultiFace2() override;

    CSVWriterMultiFace2(const CSVWriterMultiFace2&) = delete;
    CSVWriterMultiFace2& operator=(const CSVWriterMultiFace2&) = delete;

    void set_output_path(const std::string& path) override;
    void set_config(const KVCSVConfig& config) override;
    int start_write() override;
    void stop_write() override;
    void write_header(std::vector<std::string> emotion_labels, std::vector<std::string> au_names) override;
    void write_data(const CSVData& data) override;
    bool is_writing() const override { return file_.is_open(); }
    std::string write_error() const override { return write_error_; }

    // Rewrites "Face ID Current" of every row whose "Detection Index" the detection-identity map
    // knows. The rewrite goes to a temporary file beside the results file, which replaces the
    // results file only when every read and write succeeded. Returns 0 on success or when there
    // is nothing to do (no output path), 1 on failure (the results file is then unchanged).
    int postProcess();

    const std::string& output_path() const { return output_path_; }
    const KVCSVConfig& config() const { return config_; }
    const std::vector<Column>& columns() const { return columns_; }
    // The header line (without its line end) that write_header builds from the configuration.
    std::string header_line() const;
    const std::map<int32_t, int32_t>& detection_identities() const { return detection_identities_; }

private:
    void build_columns();
    void check_stream(const char* what);
    // Logs a failure and keeps the first one as the file's write error.
    void record_failure(const std::string& text);

    const char* tag_ = "KV.Quorin";
    std::string output_path_;
    std::ofstream file_;
    // Held from the start of a file to the end of its rewrite: another writer (another analysis,
    // in this program or another one) cannot start on the same file meanwhile.
    platform::FileClaim claim_;
    std::string write_error_;  // the first failure since start_write; empty when none
    KVCSVConfig config_;
    std::vector<std::string> emotion_labels_;
    std::vector<std::string> au_names_;
    std::vector<Column> columns_;
    std::map<int32_t, int32_t> detection_identities_;
    // Scratch space reused for every row.
    std::string row_;
    std::vector<size_t> order_;
};

}  // namespace tvk

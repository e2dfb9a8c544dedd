#pragma once
// A strict reader of comma-separated records with standard quoting, for the reference files
// (name files, the NPA-NXX table). Empty lines are skipped, CRLF ends a line like LF, quoted
// fields may hold commas, doubled quotes and line breaks. Every record must have as many fields
// as the first one. The first malformed record stops the reader with an error.

#include <string>
#include <string_view>
#include <vector>

namespace phone {

class CsvRecords {
public:
    explicit CsvRecords(std::string_view data) : data_(data) {}

    // Reads the next record into `out`. False at the end of the data or on an error (then
    // error() is not empty and the reader stays stopped).
    bool Next(std::vector<std::string>& out);
    const std::string& error() const { return error_; }

private:
    bool Fail(size_t line, size_t column, std::string_view what);

    std::string_view data_;
    size_t pos_ = 0;
    size_t line_ = 1;
    int fields_ = -1;  // number of fields of the first record
    std::string error_;
};

}  // namespace phone

/*
 * Parses CSV text in one forward pass, with Next called until it returns false. Each successful
 * call works on a local index and writes it back to pos_ once the record has been read. Both kinds
 * of failure, broken quoting and a differing field count, fill error_ and move pos_ to the end, so
 * later calls also return false. The reader holds only a view, so the caller's text must outlive
 * it.
 */
#include "phone/csv_records.h"

#include <fmt/format.h>

namespace phone {

// Returns false so that Next can end with its result. It leaves out alone, which may still hold
// the fields read before the error.
bool CsvRecords::Fail(size_t line, size_t column, std::string_view what) {
    error_ = fmt::format("parse error on line {}, column {}: {}", line, column, what);
    pos_ = data_.size();
    return false;
}

bool CsvRecords::Next(std::vector<std::string>& out) {
    out.clear();
    if (!error_.empty()) return false;
    const size_t n = data_.size();
    // Skip empty lines.
    while (pos_ < n) {
        if (data_[pos_] == '\n') {
            ++pos_;
            ++line_;
        } else if (data_[pos_] == '\r' && pos_ + 1 < n && data_[pos_ + 1] == '\n') {
            pos_ += 2;
            ++line_;
        } else {
            break;
        }
    }
    if (pos_ >= n) return false;

    // line_ has moved on by the time the fields are counted, so the message needs the first line
    // kept here.
    const size_t recordLine = line_;
    size_t lineStart = pos_;
    // A lone \r ends a line only as the very last byte; elsewhere in a plain field it is ordinary
    // data.
    auto atLineEnd = [&](size_t i) {
        return i >= n || data_[i] == '\n' ||
               (data_[i] == '\r' && i + 1 < n && data_[i + 1] == '\n') ||
               (data_[i] == '\r' && i + 1 == n);
    };
    auto skipLineEnd = [&](size_t& i) {
        if (i >= n) return;
        if (data_[i] == '\r') ++i;
        if (i < n && data_[i] == '\n') ++i;
        ++line_;
    };

    size_t i = pos_;
    while (true) {
        std::string field;
        if (i < n && data_[i] == '"') {
            // Quoted field.
            size_t quoteLine = line_;
            // Columns count bytes from 1: in ab,"x the quote is at offset 3, so column 4.
            size_t quoteCol = i - lineStart + 1;
            ++i;
            while (true) {
                if (i >= n) {
                    return Fail(quoteLine, quoteCol, "extraneous or missing \" in quoted-field");
                }
                char c = data_[i];
                if (c == '"') {
                    if (i + 1 < n && data_[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                if (c == '\r' && i + 1 < n && data_[i + 1] == '\n') {
                    // A CRLF inside quotes is stored as a single \n.
                    field += '\n';
                    i += 2;
                    ++line_;
                    lineStart = i;
                    continue;
                }
                if (c == '\n') {
                    ++line_;
                    lineStart = i + 1;
                }
                field += c;
                ++i;
            }
            out.push_back(std::move(field));
            if (i < n && data_[i] == ',') {
                ++i;
                continue;
            }
            if (atLineEnd(i)) {
                skipLineEnd(i);
                break;
            }
            return Fail(line_, i - lineStart + 1, "extraneous or missing \" in quoted-field");
        }
        // Plain field up to a comma or the line end.
        size_t start = i;
        while (i < n && data_[i] != ',' && !atLineEnd(i)) {
            if (data_[i] == '"')
                return Fail(line_, i - lineStart + 1, "bare \" in non-quoted-field");
            ++i;
        }
        out.emplace_back(data_.substr(start, i - start));
        if (i < n && data_[i] == ',') {
            ++i;
            if (i >= n) {  // a trailing comma at the very end gives one more empty field
                out.emplace_back();
                break;
            }
            continue;
        }
        skipLineEnd(i);
        break;
    }
    pos_ = i;

    // The first record fixes the width: after a,b,c the line x,y has 2 fields against 3 and stops
    // the reader.
    if (fields_ < 0) fields_ = static_cast<int>(out.size());
    if (static_cast<int>(out.size()) != fields_) {
        error_ = fmt::format("record on line {}: wrong number of fields", recordLine);
        pos_ = n;
        out.clear();
        return false;
    }
    return true;
}

}  // namespace phone

#pragma once
// Spreadsheet number formats: a cell's number shown as a spreadsheet shows it under the cell's
// number format (built-in format ids and custom format codes).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sources {

// A number format code parsed once, to format many cells. Copies share the parsed form.
class NumberFormat {
public:
    NumberFormat() = default;  // General
    explicit NumberFormat(std::string_view code);

    // `value` as the format shows it; `date1904` selects the 1904 date system.
    std::string Format(double value, bool date1904 = false) const;
    bool IsGeneral() const { return !impl_; }

private:
    struct Compiled;
    std::shared_ptr<const Compiled> impl_;
};

// The format code of a built-in number format id ("General" for unknown ids).
std::string_view BuiltinNumberFormat(int id);

// `value` formatted by the format `code`. `date1904` selects the 1904 date system.
// Numbers under General keep every significant digit (up to 15) and are written without an
// exponent below 1e15, so 79161234567 stays "79161234567".
std::string FormatNumber(double value, std::string_view code, bool date1904 = false);

// The serial number of an ISO 8601 date or date and time ("2024-01-15", "2024-01-15T18:30:00Z")
// in the 1900 or the 1904 date system; nothing when the text is no such date.
std::optional<double> SerialFromIsoDate(std::string_view iso, bool date1904 = false);

// The General form of a number.
std::string FormatGeneral(double value);

}  // namespace sources

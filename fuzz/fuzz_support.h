#pragma once
// Helpers shared by the fuzz targets: a private scratch folder and settings that point the
// service's folders at it, so the targets run the same way under libFuzzer and in the replay
// test.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sources/row_source.h"

namespace fuzzsupport {

// A folder of this process (created on first use, under $TMPDIR or /tmp).
const std::string& ScratchDir();

// Installs settings whose upload and error folders are inside ScratchDir(); once per process.
void UseScratchSettings();

// Writes `data` to ScratchDir()/name and returns the path.
std::string WriteScratchFile(const std::string& name, std::string_view data);

// A byte of the input taken from its front (0 when the input is used up).
inline uint8_t TakeByte(const uint8_t*& data, size_t& size) {
    if (size == 0) return 0;
    const uint8_t b = *data;
    ++data;
    --size;
    return b;
}

// Drives a workbook reader the way an import and the upload answer do: its sheet list, the
// preview, then the rows of every sheet (and one past the last, which must fail cleanly), each
// bounded so that a reader that never ends shows as a hang of its own, not of this loop.
template <class Workbook>
void ReadEverySheet(Workbook& r) {
    const auto sheets = r.Sheets();
    (void)r.PreviewRows(30);
    for (int sheet = 0; sheet <= static_cast<int>(sheets.size()) && sheet < 4; ++sheet) {
        r.SheetId = sheet;
        r.Reset();
        sources::Row row;
        for (int rows = 0; rows < 100000 && r.Next(row); ++rows) {
        }
        (void)r.ReadError();
    }
}

}  // namespace fuzzsupport

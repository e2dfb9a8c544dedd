// XLSX workbooks through the reader's path-taking factory: sheets, previews and every row.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "sources/xlsx_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::UseScratchSettings();
    const std::string path = fuzzsupport::WriteScratchFile(
        "input.xlsx", std::string_view(reinterpret_cast<const char*>(data), size));
    auto reader = sources::XlsxReader::Open(path, "fuzz.xlsx");
    if (!reader.ok()) return 0;
    auto& r = **reader;
    fuzzsupport::ReadEverySheet(r);
    (void)r.Size(100);
    return 0;
}

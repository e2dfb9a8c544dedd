#pragma once
// The campaign preview's input: its message templates and the decoding of its sample rows.
// The rendering is render::GeneratePreview (render/preview.h); POST /campaign/updatePreview is
// in api/preview_routes.h.

#include <cstdint>
#include <string>
#include <string_view>

#include "sources/row_source.h"

namespace shortlink {

struct SMessageTemplate {
    int64_t Id = 0;        // "id"
    std::string Text;      // "text"
    bool Enabled = false;  // "enabled" (the preview uses every template)
};

// Decodes one rowset entry, a JSON array of texts. A malformed entry logs a warning and gives
// what could be read: no cells for text that is not JSON, an empty cell for an element that
// is not a text. Invalid UTF-8 is replaced before decoding.
sources::Row DecodePreviewRow(std::string_view entry);

}  // namespace shortlink

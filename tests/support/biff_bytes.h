#pragma once
// BIFF records built byte by byte, and a compound file around a workbook stream: for tests and
// benchmarks that need workbooks in forms no fixture writer produces.

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace biff {

// Little-endian fields.
inline std::string U16(uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
inline std::string U32(uint32_t v) { return U16(v & 0xFFFF) + U16(v >> 16); }
inline std::string F64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return U32(static_cast<uint32_t>(bits)) + U32(static_cast<uint32_t>(bits >> 32));
}

// One record: type, payload length, payload.
inline std::string Rec(uint16_t type, const std::string& payload) {
    return U16(type) + U16(static_cast<uint16_t>(payload.size())) + payload;
}

// The row, column and format index that open every cell record.
inline std::string Cell(uint16_t row, uint16_t col, uint16_t xf = 0) {
    return U16(row) + U16(col) + U16(xf);
}

// Writes `stream` as the stream `name` of a new compound file at `path`; false on failure.
inline bool WriteCompound(const std::string& path, const std::string& stream,
                          const char* name = "Workbook") {
    GError* err = nullptr;
    GsfOutput* out = gsf_output_stdio_new(path.c_str(), &err);
    if (out == nullptr) {
        if (err != nullptr) g_error_free(err);
        return false;
    }
    GsfOutfile* ole = gsf_outfile_msole_new(out);
    GsfOutput* child = gsf_outfile_new_child(ole, name, FALSE);
    const bool written =
        gsf_output_write(child, stream.size(), reinterpret_cast<const guint8*>(stream.data()));
    gsf_output_close(child);
    g_object_unref(child);
    const bool closed = gsf_output_close(GSF_OUTPUT(ole));
    g_object_unref(ole);  // closing the compound file closed its output too
    g_object_unref(out);
    return written && closed;
}

}  // namespace biff

/*
 * Answers a download request by turning the numeric id into a path, checking that path with stat,
 * and streaming the file in blocks. The one stat result supplies the Last-Modified date, the
 * If-Modified-Since comparison and the announced length, so the file is opened only once a full
 * answer is due.
 */
#include "api/errors_routes.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "imports/error_writer.h"

namespace api {

void RegisterErrorsRoute(http::Server& server, const std::string& errorsDir) {
    // The directory is captured by value because the handler outlives this call.
    http::Get(
        server, "/import/:id/errors", [errorsDir](const http::Request& req, http::Response& res) {
            auto id = http::ParseInt(http::PathParam(req, 0));
            if (!id.ok()) return http::ReplyError(res, 400, id.error().text());
            std::string path = imports::ErrorFilePath(errorsDir, *id);
            struct stat st {};
            // A failed stat and anything but a regular file, such as a directory, both give 404
            // with no body.
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                res.status = 404;
                return;
            }
            char date[64];
            std::tm tm{};
            gmtime_r(&st.st_mtime, &tm);
            std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
            res.set_header("Last-Modified", date);
            if (req.has_header("If-Modified-Since")) {
                std::tm since{};
                std::string v = req.get_header_value("If-Modified-Since");
                // Both sides are whole UTC seconds: for a file modified at 1000, a header meaning
                // 1000 gives 304 and 999 sends the file. A date that does not parse also sends it.
                if (strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &since) != nullptr &&
                    timegm(&since) >= st.st_mtime) {
                    res.status = 304;
                    return;
                }
            }
            res.set_header("Content-Disposition",
                           fmt::format("attachment; filename=import_{}.errors.txt", *id));
            // Shared ownership keeps the stream open for the provider, which runs after this
            // handler has returned.
            auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
            size_t size = static_cast<size_t>(st.st_size);
            res.set_content_provider(size, "application/octet-stream",
                                     [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                         char buf[65536];
                                         // A short read leaves the fail bit set, which would make
                                         // the seek fail.
                                         file->clear();
                                         file->seekg(static_cast<std::streamoff>(offset));
                                         while (length > 0) {
                                             // A length of 100000 goes out as 65536 and then 34464
                                             // bytes.
                                             size_t n = std::min(length, sizeof(buf));
                                             file->read(buf, static_cast<std::streamsize>(n));
                                             auto got = static_cast<size_t>(file->gcount());
                                             // No bytes before the announced length is reached, as
                                             // when the file has shrunk since the stat, aborts the
                                             // transfer.
                                             if (got == 0) return false;
                                             if (!sink.write(buf, got)) return false;
                                             length -= got;
                                         }
                                         return true;
                                     });
        });
}

}  // namespace api

// The import routes of the kinds with a plain parameter group (stop list, contacts, number
// lookup, short link book) and the cancel route.
#include "api/import_routes.h"

#include "api/import_request.h"
#include "service/import_record.h"

namespace api {
namespace http = api::http;

base::Error BindPhoneNumber(const http::Body& body, int64_t& phoneCut, std::string& phoneAdd) {
    if (auto err = http::Binder(body, "SRoutePhoneNumber")
                       .Int("PhoneCut", "phone_cut", phoneCut)
                       .Text("PhoneAdd", "phone_add", phoneAdd)
                       .Finish())
        return err;
    if (phoneCut < 0)
        return base::Error(
            "Key: 'SRoutePhoneNumber.PhoneCut' Error:Field validation for 'PhoneCut' failed on the "
            "'min' tag");
    return {};
}

base::Error BindPhoneBook(const http::Body& body, imports::SPhoneBookImporter& job) {
    std::optional<std::map<std::string, int64_t>> limits;
    if (auto err = http::Binder(body, "SRoutePhoneBook")
                       .IntMap("Limits", "limits", limits)
                       .Bool("GuessState", "guess_state", job.GuessState)
                       .Bool("GuessTimeZone", "guess_timezone", job.GuessTimeZone)
                       .Bool("GuessGender", "guess_gender", job.GuessGender)
                       .Int("NlProductId", "nl_product_id", job.NlProductId)
                       .Finish())
        return err;
    job.Limits = limits.value_or(std::map<std::string, int64_t>{});
    return {};
}

void RegisterContactRoutes(http::Server& server, queue::SQueue& q) {
    http::Post(server, "/phone_book/:id/import",
               [&q](const http::Request& req, http::Response& res, const http::Body& body) {
                   auto id = http::ParseInt(http::PathParam(req, 0));
                   if (!id.ok()) return http::ReplyError(res, 400, id.error().text());
                   auto job = std::make_shared<imports::SPhoneBookImporter>();
                   job->BookId = *id;
                   ImportRequest request;
                   request.importType = service::kImportContacts;
                   request.mapping = MappingChoice::kRequestOnly;
                   request.job = job;
                   request.bindKind = [&job](const http::Body& b) -> base::Error {
                       if (auto err = BindPhoneNumber(b, job->PhoneCut, job->PhoneAdd)) return err;
                       return BindPhoneBook(b, *job);
                   };
                   HandleImportRequest(res, body, q, request);
               });
}

void RegisterStopListRoutes(http::Server& server, queue::SQueue& q) {
    http::Post(server, "/stop_list/import",
               [&q](const http::Request&, http::Response& res, const http::Body& body) {
                   auto job = std::make_shared<imports::SStopListImporter>();
                   ImportRequest request;
                   request.importType = service::kImportStopList;
                   request.job = job;
                   request.bindKind = [&job](const http::Body& b) -> base::Error {
                       if (auto err = BindPhoneNumber(b, job->PhoneCut, job->PhoneAdd)) return err;
                       return http::Binder(b, "SRouteStopList")
                           .Int("CountryId", "country_id", job->CountryId, {.required = true})
                           .Text("Comment", "comment", job->Comment)
                           .Finish();
                   };
                   HandleImportRequest(res, body, q, request);
               });
}

base::Error BindNumberLookup(const http::Body& body, imports::SNumberLookupImporter& job) {
    return http::Binder(body, "SRouteNumberLookup")
        .Int("ProductId", "product_id", job.ProductId, {.required = true})
        .Int("CountryId", "country_id", job.CountryId, {.required = true})
        .Bool("Start", "start", job.Start)
        .Finish();
}

void RegisterNumberLookupRoutes(http::Server& server, queue::SQueue& q) {
    http::Post(server, "/number_lookup/import",
               [&q](const http::Request&, http::Response& res, const http::Body& body) {
                   auto job = std::make_shared<imports::SNumberLookupImporter>();
                   ImportRequest request;
                   request.importType = service::kImportNumberLookup;
                   request.job = job;
                   request.bindKind = [&job](const http::Body& b) -> base::Error {
                       if (auto err = BindPhoneNumber(b, job->PhoneCut, job->PhoneAdd)) return err;
                       return BindNumberLookup(b, *job);
                   };
                   HandleImportRequest(res, body, q, request);
               });
}

void RegisterShortLinkBookRoutes(http::Server& server, queue::SQueue& q) {
    http::Post(server, "/shortlink_book/:id/import",
               [&q](const http::Request& req, http::Response& res, const http::Body& body) {
                   auto id = http::ParseInt(http::PathParam(req, 0));
                   if (!id.ok()) return http::ReplyError(res, 400, id.error().text());
                   auto job = std::make_shared<imports::SShortLinkImporter>();
                   job->BookId = *id;
                   ImportRequest request;
                   request.importType = service::kImportShortLinkBook;
                   request.job = job;
                   HandleImportRequest(res, body, q, request);
               });
}

void RegisterCancelRoute(http::Server& server, queue::SQueue& q) {
    http::Post(server, "/import/:id/cancel",
               [&q](const http::Request& req, http::Response& res, const http::Body&) {
                   auto id = http::ParseInt(http::PathParam(req, 0));
                   if (!id.ok()) return http::ReplyError(res, 400, id.error().text());
                   auto job = q.Get(*id);
                   if (!job) return http::ReplyError(res, 404, "not found");
                   switch (job->Cancel()) {
                       case queue::CancelResult::kTooLate:
                           return http::ReplyError(res, 409, kErrTooLateToCancel);
                       case queue::CancelResult::kAlreadyFailed:
                           return http::ReplyError(res, 409, kErrAlreadyFailed);
                       case queue::CancelResult::kStopped:
                           break;
                   }
                   // The outcome is settled (status 4); the wait for the row workers is bounded
                   // so that cancels cannot hold the serving threads.
                   (void)job->WaitFor(kCancelWait);
                   http::Reply(res, 200, {{"status", "stopped"}});
               });
}

}  // namespace api

// The import routes of the kinds with a plain parameter group (stop list, contacts, number
// lookup, short link book) and the cancel route.
#include "api/import_routes.h"

#include "api/import_request.h"
#include "base/log.h"
#include "service/import_record.h"
#include "service/job_queue.h"

namespace api {
// The stop list, contact and number lookup kinds run this in bindKind before their own group, so
// when both groups are wrong the answer names this one.
base::Error BindPhoneNumber(const http::Body& body, int64_t& phoneCut, std::string& phoneAdd) {
    if (auto err = http::Binder(body, "SRoutePhoneNumber")
                       .Int("PhoneCut", "phone_cut", phoneCut)
                       .Text("PhoneAdd", "phone_add", phoneAdd)
                       .Finish();
        !err.ok())
        return err;
    // The sign is checked only after the binder succeeds, so a value that does not bind gets the
    // binder's text instead. A phone_cut of 0 passes; -1 is refused, which HandleImportRequest
    // answers with 400.
    if (phoneCut < 0)
        return base::Error(
            base::ErrorCode::kInvalidArgument,
            "Key: 'SRoutePhoneNumber.PhoneCut' Error:Field validation for 'PhoneCut' failed on the "
            "'min' tag");
    return {};
}

// The scalar fields bind straight into the kind's settings; limits goes through a local optional
// first, because the binder's map type can be absent and the settings' map cannot.
base::Error BindPhoneBook(const http::Body& body, imports::ContactSettings& settings) {
    std::optional<std::map<std::string, int64_t>> limits;
    if (auto err = http::Binder(body, "SRoutePhoneBook")
                       .IntMap("Limits", "limits", limits)
                       .Bool("GuessState", "guess_state", settings.guess_state)
                       .Bool("GuessTimeZone", "guess_timezone", settings.guess_time_zone)
                       .Bool("GuessGender", "guess_gender", settings.guess_gender)
                       .Int("NlProductId", "nl_product_id", settings.nl_product_id)
                       .Finish();
        !err.ok())
        return err;
    // A request without limits ends with an empty map, so the kind reads settings.limits with no
    // separate case for a missing one.
    settings.limits = limits.value_or(std::map<std::string, int64_t>{});
    return {};
}

ImportRequest ContactImportRequest(int64_t bookId, const ImportDeps& deps) {
    auto kind = std::make_shared<imports::ContactImport>();
    kind->settings.book_id = bookId;
    kind->settings.n2g_database = deps.names_dir;
    kind->settings.nl = deps.number_lookup;
    ImportRequest request;
    request.import_type = service::kImportContacts;
    request.mapping = MappingChoice::kRequestOnly;
    request.kind = kind;
    request.path_id = bookId;
    request.bind_kind = [kind](const http::Body& b) -> base::Error {
        imports::ContactSettings& s = kind->settings;
        if (auto err = BindPhoneNumber(b, s.phone_cut, s.phone_add); !err.ok()) return err;
        return BindPhoneBook(b, s);
    };
    return request;
}

void RegisterContactRoutes(http::Server& server, const ImportDeps& deps) {
    // deps is copied into the handler, but its queue and pool members are references, so both must
    // outlive the server.
    http::Post(server, "/phone_book/:id/import",
               [deps](const http::Request& req, http::Response& res, const http::Body& body) {
                   // Parameter 0 is the path's :id. One that does not parse is refused here,
                   // before the body is bound or a record created.
                   auto id = http::ParseInt(http::PathParam(req, 0));
                   if (!id.ok()) return http::ReplyError(res, 400, id.error().text());
                   HandleImportRequest(res, body, deps, ContactImportRequest(*id, deps));
               });
}

ImportRequest StopListImportRequest() {
    auto kind = std::make_shared<imports::StopListImport>();
    ImportRequest request;
    request.import_type = service::kImportStopList;
    request.kind = kind;
    request.bind_kind = [kind](const http::Body& b) -> base::Error {
        imports::StopListSettings& s = kind->settings;
        if (auto err = BindPhoneNumber(b, s.phone_cut, s.phone_add); !err.ok()) return err;
        return http::Binder(b, "SRouteStopList")
            .Int("CountryId", "country_id", s.country_id, {.required = true})
            .Text("Comment", "comment", s.comment)
            .Finish();
    };
    return request;
}

void RegisterStopListRoutes(http::Server& server, const ImportDeps& deps) {
    http::Post(server, "/stop_list/import",
               [deps](const http::Request&, http::Response& res, const http::Body& body) {
                   // The request is built inside the handler, once per call, and not at
                   // registration, because binding changes its kind.
                   HandleImportRequest(res, body, deps, StopListImportRequest());
               });
}

base::Error BindNumberLookup(const http::Body& body, imports::NumberLookupSettings& settings) {
    return http::Binder(body, "SRouteNumberLookup")
        .Int("ProductId", "product_id", settings.product_id, {.required = true})
        .Int("CountryId", "country_id", settings.country_id, {.required = true})
        .Bool("Start", "start", settings.start)
        .Finish();
}

ImportRequest NumberLookupImportRequest(const ImportDeps& deps) {
    auto kind = std::make_shared<imports::NumberLookupImport>();
    kind->settings.database_schema = deps.database_schema;
    kind->settings.nl = deps.number_lookup;
    ImportRequest request;
    request.import_type = service::kImportNumberLookup;
    request.kind = kind;
    request.bind_kind = [kind](const http::Body& b) -> base::Error {
        imports::NumberLookupSettings& s = kind->settings;
        if (auto err = BindPhoneNumber(b, s.phone_cut, s.phone_add); !err.ok()) return err;
        return BindNumberLookup(b, s);
    };
    return request;
}

void RegisterNumberLookupRoutes(http::Server& server, const ImportDeps& deps) {
    http::Post(server, "/number_lookup/import",
               [deps](const http::Request&, http::Response& res, const http::Body& body) {
                   HandleImportRequest(res, body, deps, NumberLookupImportRequest(deps));
               });
}

ImportRequest ShortLinkBookImportRequest(int64_t bookId) {
    auto kind = std::make_shared<imports::ShortLinkBookImport>();
    kind->book_id = bookId;
    ImportRequest request;
    request.import_type = service::kImportShortLinkBook;
    request.kind = kind;
    request.path_id = bookId;
    return request;
}

void RegisterShortLinkBookRoutes(http::Server& server, const ImportDeps& deps) {
    http::Post(server, "/shortlink_book/:id/import",
               [deps](const http::Request& req, http::Response& res, const http::Body& body) {
                   auto id = http::ParseInt(http::PathParam(req, 0));
                   if (!id.ok()) return http::ReplyError(res, 400, id.error().text());
                   HandleImportRequest(res, body, deps, ShortLinkBookImportRequest(*id));
               });
}

void RegisterCancelRoute(http::Server& server, const ImportDeps& deps) {
    http::Post(server, "/import/:id/cancel",
               [&q = deps.queue, &pool = deps.pool, retry = deps.status_retry](
                   const http::Request& req, http::Response& res, const http::Body&) {
                   auto id = http::ParseInt(http::PathParam(req, 0));
                   if (!id.ok()) return http::ReplyError(res, 400, id.error().text());
                   auto job = q.Get(*id);
                   if (!job && q.InDatabase()) {
                       // Waiting in the database queue: its row goes and the record says
                       // cancelled, in one transaction, whichever instance answers.
                       auto cancelled = service::CancelQueuedImport(pool, *id);
                       if (!cancelled.ok())
                           return http::ReplyError(res, 500, cancelled.error().text());
                       if (*cancelled) {
                           base::Log().With("import", *id).Info("Queued import cancelled");
                           return http::Reply(res, 200, {{"status", "stopped"}});
                       }
                       job = q.Get(*id);  // taken by a worker of this instance meanwhile
                   }
                   if (!job) return http::ReplyError(res, 404, "not found");
                   switch (job->Cancel()) {
                       case queue::CancelResult::kTooLate:
                           return http::ReplyError(res, 409, kErrTooLateToCancel);
                       case queue::CancelResult::kAlreadyFailed:
                           return http::ReplyError(res, 409, kErrAlreadyFailed);
                       case queue::CancelResult::kStopped:
                           break;
                       case queue::CancelResult::kStoppedQueued: {
                           // No worker has begun it: the record says cancelled now, so that no
                           // later fault can end it otherwise; the worker that takes it skips it.
                           (void)service::CloseImport(pool, *id, service::kStatusCancelled, "", {},
                                                      "", {}, retry);
                           return http::Reply(res, 200, {{"status", "stopped"}});
                       }
                   }
                   // The outcome is settled (status 4); the wait for the row workers is bounded
                   // so that cancels cannot hold the serving threads.
                   (void)job->WaitFor(kCancelWait);
                   http::Reply(res, 200, {{"status", "stopped"}});
               });
}

}  // namespace api

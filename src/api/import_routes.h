#pragma once
// POST /stop_list/import, /phone_book/:id/import, /number_lookup/import,
// /shortlink_book/:id/import and /import/:id/cancel, with the parameter groups of those kinds.

#include <chrono>
#include <cstdint>
#include <string>

#include "api/import_request.h"
#include "api/server.h"
#include "base/error.h"
#include "imports/contacts.h"
#include "imports/number_lookup.h"
#include "imports/short_link_book.h"
#include "imports/stop_list.h"
#include "queue/queue.h"

namespace api {

// Binds SRoutePhoneNumber (phone_cut, phone_add). A negative phone_cut breaks the `min` rule.
base::Error BindPhoneNumber(const http::Body& body, int64_t& phoneCut, std::string& phoneAdd);
// Binds SRoutePhoneBook (limits, guess_state, guess_timezone, guess_gender, nl_product_id).
base::Error BindPhoneBook(const http::Body& body, imports::ContactSettings& settings);
// Binds SRouteNumberLookup (product_id and country_id required, start).
base::Error BindNumberLookup(const http::Body& body, imports::NumberLookupSettings& settings);

// The requests of these kinds, fresh for one import (`bookId`: the book the path names), with
// the settings of `deps` the kinds run with.
ImportRequest StopListImportRequest();
ImportRequest ContactImportRequest(int64_t bookId, const ImportDeps& deps);
ImportRequest NumberLookupImportRequest(const ImportDeps& deps);
ImportRequest ShortLinkBookImportRequest(int64_t bookId);

// POST /stop_list/import
void RegisterStopListRoutes(http::Server& server, const ImportDeps& deps);
// POST /phone_book/:id/import
void RegisterContactRoutes(http::Server& server, const ImportDeps& deps);
// POST /number_lookup/import
void RegisterNumberLookupRoutes(http::Server& server, const ImportDeps& deps);
// POST /shortlink_book/:id/import
void RegisterShortLinkBookRoutes(http::Server& server, const ImportDeps& deps);

// Texts of the cancel endpoint's refusals (status 409).
inline constexpr const char* kErrTooLateToCancel =
    "the import is completing and can no longer be stopped";
inline constexpr const char* kErrAlreadyFailed = "the import has already failed";
// How long the cancel endpoint waits for the row workers before it answers.
inline constexpr std::chrono::seconds kCancelWait{5};

// POST /import/:id/cancel
void RegisterCancelRoute(http::Server& server, const ImportDeps& deps);

}  // namespace api

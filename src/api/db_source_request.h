#pragma once
// Source selection for the sources backed by the platform's tables: "source-phone-book",
// "source-campaign" and "source-number-lookup". Each opener binds its request fields (400 on a
// binding failure), opens the source on the pool of GetDB, names it and sets the caller's filter
// and random sample size.

#include "api/server.h"
#include "api/source_request.h"

namespace api {

inline constexpr const char* kErrCannotReadNumberLookup = "cannot read number lookup";

SourceSelection SelectPhoneBookSource(const api::http::Body& body);
SourceSelection SelectCampaignSource(const api::http::Body& body);
// 500 "cannot read number lookup" when the task cannot be read.
SourceSelection SelectNumberLookupSource(const api::http::Body& body);

}  // namespace api

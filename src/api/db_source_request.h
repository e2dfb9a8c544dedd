#pragma once
// Source selection for the sources backed by the platform's tables: "source-phone-book",
// "source-campaign" and "source-number-lookup". Each binder reads the type's id, filter and
// random sample size (an invalid argument on a binding failure); each opener opens the source on
// the place's pool, names it and sets the filter and sample size.

#include "api/server.h"
#include "api/source_request.h"

namespace api {

inline constexpr const char* kErrCannotReadNumberLookup = "cannot read number lookup";

BoundSource BindPhoneBookFields(const http::Body& body, const SourcePlace& place);
BoundSource BindCampaignFields(const http::Body& body, const SourcePlace& place);
BoundSource BindNumberLookupFields(const http::Body& body, const SourcePlace& place);

SourceSelection OpenPhoneBookSource(const SourceFields& fields, const SourcePlace& place);
SourceSelection OpenCampaignSource(const SourceFields& fields, const SourcePlace& place);
// "cannot read number lookup" (internal) when the task cannot be read.
SourceSelection OpenNumberLookupSource(const SourceFields& fields, const SourcePlace& place);

}  // namespace api

#pragma once
// Source selection for the sources backed by the platform's tables: "source-phone-book",
// "source-campaign" and "source-number-lookup". Each binder reads the type's id, filter and
// random sample size (400 on a binding failure); each opener opens the source on the pool of
// GetDB, names it and sets the filter and sample size.

#include "api/server.h"
#include "api/source_request.h"

namespace api {

inline constexpr const char* kErrCannotReadNumberLookup = "cannot read number lookup";

BoundSource BindPhoneBookFields(const http::Body& body);
BoundSource BindCampaignFields(const http::Body& body);
BoundSource BindNumberLookupFields(const http::Body& body);

SourceSelection OpenPhoneBookSource(const SourceFields& fields);
SourceSelection OpenCampaignSource(const SourceFields& fields);
// 500 "cannot read number lookup" when the task cannot be read.
SourceSelection OpenNumberLookupSource(const SourceFields& fields);

}  // namespace api

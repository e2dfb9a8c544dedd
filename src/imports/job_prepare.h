#pragma once
// Preparation steps shared by the import kinds that check phone numbers.

#include <memory>
#include <optional>

#include "base/error.h"
#include "imports/pipeline.h"
#include "phone/country.h"

namespace imports {

// Builds the job's country detector; a failure is logged and returned.
base::Error PrepareCountryDetector(JobContext& ctx, std::shared_ptr<phone::SCountryDetector>& out);

// The country the job imports for; "unknown country" (logged) when the detector lacks it.
base::Error RequireCountry(JobContext& ctx, const phone::SCountryDetector& detector,
                           int64_t countryId, const phone::SCountry*& out);

// Finds the phone_number column; "unknown mapping for phone_number" (logged) when unmapped.
base::Error RequirePhoneColumn(JobContext& ctx, const std::optional<sources::Mapping>& mapping,
                               int& out);

// The importing user's customer. A user without one gets customer 0 (both ids 0, and the
// import files its rows under customer 0); a lookup that fails is logged and returned, so that
// a database fault never passes for a user without a customer.
base::Result<service::Customer> ImportingCustomer(JobContext& ctx);

}  // namespace imports

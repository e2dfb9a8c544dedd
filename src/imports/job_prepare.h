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

// Finds the phone_number column; "unknown mapping for phone_number" (logged) when unmapped.
base::Error RequirePhoneColumn(JobContext& ctx, const std::optional<sources::Mapping>& mapping,
                               int& out);

}  // namespace imports

/*
 * Preparation steps that import kinds call before any row is read. The first three return an error
 * and hand their result over through `out`, while the customer lookup returns its result directly.
 * Failures are logged here, so callers can simply pass them on.
 */
#include "imports/job_prepare.h"

#include <fmt/format.h>

namespace imports {

base::Error PrepareCountryDetector(JobContext& ctx, std::shared_ptr<phone::SCountryDetector>& out) {
    auto detector = phone::CreateCountryDetector(ctx.db);
    if (!detector.ok()) {
        ctx.log.Error(fmt::format("Cannot create country detector: {}", detector.error().text()));
        return detector.error();
    }
    // Reached only on success; after a failure `out` keeps its old value.
    out = std::move(detector).value();
    return {};
}

base::Error RequireCountry(JobContext& ctx, const phone::SCountryDetector& detector,
                           int64_t countryId, const phone::SCountry*& out) {
    out = detector.CountryById(countryId);
    if (out == nullptr) {
        ctx.log.Error(service::kErrUnknownCountry);
        return base::Error(service::kErrUnknownCountry);
    }
    return {};
}

base::Error RequirePhoneColumn(JobContext& ctx, const std::optional<sources::Mapping>& mapping,
                               int& out) {
    out = MappedIndex(mapping, "phone_number");
    // Index 0 is a valid first column; only a negative one means unmapped.
    if (out < 0) {
        ctx.log.Error(service::kErrUnknownPhoneMapping);
        return base::Error(service::kErrUnknownPhoneMapping);
    }
    return {};
}

base::Result<service::Customer> ImportingCustomer(JobContext& ctx) {
    auto customer = service::GetCustomer(ctx.db, ctx.import_id());
    if (customer.ok()) return customer;
    // Tested before the logging below, so a user without a customer leaves no error in the log.
    if (customer.error().Is(base::ErrorCode::kNotFound)) return service::Customer{};
    ctx.log.Error(fmt::format("Cannot read the customer: {}", customer.error().text()));
    return customer.error();
}

}  // namespace imports

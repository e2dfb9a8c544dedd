// Whose rows an import files: the stop-list and number-lookup imports run in-process against
// the real database, once for a user the platform does not know (customer 0) and once while
// the customer lookup itself fails.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "import_test_util.h"
#include "imports/number_lookup.h"
#include "imports/stop_list.h"
#include "service/config.h"
#include "service/import_record.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using importtest::ReadRecord;
using importtest::RowsOf;
using testsupport::MustExec;

// A user id no web_user row has.
constexpr int64_t kUnknownUser = 987654321;

// Renames the web user table for as long as it lives: every query that reads it fails.
class WebUsersGone {
public:
    WebUsersGone() { MustExec("alter table tessal.web_user rename to web_user_gone"); }
    ~WebUsersGone() { MustExec("alter table tessal.web_user_gone rename to web_user"); }
    WebUsersGone(const WebUsersGone&) = delete;
    WebUsersGone& operator=(const WebUsersGone&) = delete;
};

// One import kind as the cases run it: its record type, the kind, and where its rows land.
struct KindCase {
    const char* name;
    service::ImportType type;
    std::function<std::shared_ptr<imports::ImportKind>(int64_t product)> make;
    // The customer the merged rows were filed under; nullopt when nothing was merged.
    std::function<std::optional<int64_t>(const std::string& number, int64_t product)> filedUnder;
    // Removes what an earlier run of the test filed.
    std::function<void(const std::string& number, int64_t product)> clear;
};

std::vector<KindCase> Kinds() {
    return {
        {"stop list", service::kImportStopList,
         [](int64_t) {
             auto kind = std::make_shared<imports::StopListImport>();
             kind->settings.country_id = 1;
             return kind;
         },
         [](const std::string& number, int64_t) -> std::optional<int64_t> {
             auto r = MustExec("select customer_id from stop_list where phone_number = $1",
                               {db::P(number)});
             if (r.size() == 0) return std::nullopt;
             return r.Int(0, 0);
         },
         [](const std::string& number, int64_t) {
             MustExec("delete from stop_list where phone_number = $1", {db::P(number)});
         }},
        {"number lookup", service::kImportNumberLookup,
         [](int64_t product) {
             auto kind = std::make_shared<imports::NumberLookupImport>();
             kind->settings.country_id = 1;
             kind->settings.product_id = product;
             kind->settings.database_schema = service::Cfg().DATABASE_SCHEMA;
             return kind;
         },
         [](const std::string&, int64_t product) -> std::optional<int64_t> {
             auto r = MustExec("select customer_id from nl.task where nl_product_id = $1",
                               {db::P(product)});
             if (r.size() == 0) return std::nullopt;
             return r.Int(0, 0);
         },
         [](const std::string&, int64_t product) {
             MustExec("delete from nl.task where nl_product_id = $1", {db::P(product)});
         }},
    };
}

class ImportingCustomer : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
    }

    // Runs one import of `number` by `user` to its end; returns its id.
    int64_t RunImport(const KindCase& k, int64_t user, const std::string& number, int64_t product) {
        auto id = service::CreateImport(pool(), user, k.type, 0, std::nullopt);
        EXPECT_TRUE(id.ok());
        if (!id.ok()) return 0;
        queue::JobInput input;
        input.import_id = *id;
        input.user_id = user;
        input.mapping = sources::Mapping{{"phone_number", 0}};
        input.reader = RowsOf({{number}});
        queue::Job job(std::move(input), nullptr);
        imports::RunPipeline(job, *k.make(product),
                             {.db = pool(), .workers = 2, .errors_dir = dir_.path()});
        return *id;
    }
    db::Pool& pool() { return *testsupport::TestPool(); }

    testsupport::TempDir dir_;
};

TEST_F(ImportingCustomer, AUserWithoutACustomerFilesUnderCustomerZero) {
    int n = 0;
    for (const auto& k : Kinds()) {
        SCOPED_TRACE(k.name);
        const std::string number = "1201555077" + std::to_string(n++);
        const int64_t product = 880000 + n;
        k.clear(number, product);
        const int64_t id = RunImport(k, kUnknownUser, number, product);
        auto rec = ReadRecord(id);
        ASSERT_EQ(rec.status, service::kStatusDone) << rec.error.value_or("");
        EXPECT_EQ(rec.inserted, 1);
        EXPECT_EQ(k.filedUnder(number, product), std::optional<int64_t>(0));
    }
}

TEST_F(ImportingCustomer, AFailedLookupFailsTheImportWithTheDatabasesTextAndMergesNothing) {
    int n = 0;
    for (const auto& k : Kinds()) {
        SCOPED_TRACE(k.name);
        const auto customer = importtest::NewCustomer();
        const std::string number = "1201555078" + std::to_string(n++);
        const int64_t product = 890000 + n;
        k.clear(number, product);
        int64_t id = 0;
        {
            WebUsersGone gone;
            id = RunImport(k, customer.webUserId, number, product);
        }
        auto rec = ReadRecord(id);
        EXPECT_EQ(rec.status, service::kStatusFailed);
        EXPECT_EQ(rec.error.value_or(""),
                  "ERROR: relation \"web_user\" does not exist (SQLSTATE 42P01)");
        EXPECT_EQ(rec.inserted, 0);
        EXPECT_EQ(k.filedUnder(number, product), std::nullopt);
        EXPECT_FALSE(
            importtest::TableExists(service::StagingTablePrefix(k.type) + std::to_string(id)));

        // The same import with the table back files under the user's own customer.
        const int64_t again = RunImport(k, customer.webUserId, number, product);
        ASSERT_EQ(ReadRecord(again).status, service::kStatusDone);
        EXPECT_EQ(k.filedUnder(number, product), std::optional<int64_t>(customer.customerId));
    }
}

}  // namespace

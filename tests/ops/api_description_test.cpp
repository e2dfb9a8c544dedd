// The API description (api/openapi.json) against the running service: every registered route is
// described, every described route is registered, the served copy is the repository's, and the
// examples of the description are accepted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "support/nl_stub.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using testsupport::ServiceProcess;
using Json = nlohmann::json;

// A missing or malformed file makes the parser throw, which ends the test before a database or a
// service is started.
Json ReadDescription() {
    std::ifstream in(std::string(IMPORTER_SOURCE_DIR) + "/api/openapi.json");
    return Json::parse(in);
}

// "/import/:id/cancel" as the description spells it: "/import/{id}/cancel".
std::string OpenApiPath(const std::string& route) {
    // Copies characters until a colon, then takes the name up to the next slash or the end. In
    // "/import/:id/cancel" the colon is at 8 and the slash at 11, so the two characters from 9,
    // "id", go into braces, and copying resumes at the slash.
    std::string out;
    size_t i = 0;
    while (i < route.size()) {
        if (route[i] == ':') {
            size_t j = route.find('/', i);
            if (j == std::string::npos) j = route.size();
            out += "{" + route.substr(i + 1, j - i - 1) + "}";
            i = j;
        } else {
            out += route[i++];
        }
    }
    return out;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char may hold.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A key of the libpq connection string ("port", "dbname").
std::string ConninfoValue(const std::string& conninfo, const std::string& key) {
    // Splits at white space, so the string must consist of plain key=value pairs without quoted
    // spaces. The equals sign is part of the match, so a key that merely starts with the same
    // letters is passed over. An absent key gives an empty string.
    std::istringstream in(conninfo);
    std::string tok;
    while (in >> tok)
        if (tok.rfind(key + "=", 0) == 0) return tok.substr(key.size() + 1);
    return "";
}

// A database of its own, made from the schema and seed data, so that the examples' imports
// touch nothing other tests read; dropped at the end.
class ExampleDatabase {
public:
    // Derives the name from the test database's, creates that database with the script, and
    // rewrites the data source text to point at it. A failed script is not reported here: the
    // caller must check ok() before using ds().
    ExampleDatabase() {
        const std::string conninfo = testsupport::TestConninfo();
        name_ = ConninfoValue(conninfo, "dbname") + "_api";
        std::string cmd;
        // When the variable is already set, the script inherits it. Otherwise the port of the test
        // connection is put in front of the command, so that both reach the same server.
        if (std::getenv("IMPORTER_PG_PORT") == nullptr)
            cmd = "IMPORTER_PG_PORT=" + ConninfoValue(conninfo, "port") + " ";
        cmd += std::string(IMPORTER_SOURCE_DIR) + "/scripts/pg.sh createdb " + name_ +
               " >/dev/null 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
        ds_ = testsupport::TestDsSection("sms_master");
        const std::string from = "database: " + ConninfoValue(conninfo, "dbname") + "\n";
        // The section must contain this exact line, because replace throws when the position was
        // not found.
        ds_.replace(ds_.find(from), from.size(), "database: " + name_ + "\n");
        ds_ += "tessal_event:\n  host: 127.0.0.1\n  port: 9000\n  database: tessal\n";
    }
    // Runs on the test pool, since PostgreSQL refuses to drop the database a session is connected
    // to. FORCE ends sessions still open on it, and IF EXISTS covers a creation that failed. The
    // pool must exist, so construct this after the database check.
    ~ExampleDatabase() {
        testsupport::TestPool()->Exec("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
    }
    bool ok() const { return ok_; }
    const std::string& ds() const { return ds_; }

private:
    std::string name_;
    std::string ds_;
    bool ok_ = false;
};

// Resolves a local "$ref".
const Json& Resolve(const Json& doc, const Json& schema) {
    // A schema without a reference comes back as it is. Otherwise the path is walked key by key
    // from the root, so "#/components/schemas/X" takes three steps. A target that is itself a
    // reference is not followed further. The result refers into the arguments, which must outlive
    // it.
    if (!schema.is_object() || !schema.contains("$ref")) return schema;
    std::string ref = schema["$ref"];
    const Json* at = &doc;
    std::istringstream parts(ref.substr(2));  // after "#/"
    std::string part;
    while (std::getline(parts, part, '/')) at = &(*at)[part];
    return *at;
}

// The required member names of an answer schema (allOf parts included).
std::set<std::string> RequiredKeys(const Json& doc, const Json& schema) {
    // Each allOf part goes through the same function, so parts that are references or have an
    // allOf of their own are resolved as well. The set merges a name required by several parts.
    std::set<std::string> out;
    const Json& s = Resolve(doc, schema);
    if (s.contains("required"))
        for (const auto& k : s["required"]) out.insert(k.get<std::string>());
    if (s.contains("allOf"))
        for (const auto& part : s["allOf"])
            for (const auto& k : RequiredKeys(doc, part)) out.insert(k);
    return out;
}

// Dumping a string would put quotes around it, so strings go out raw. Other values become their
// JSON text: 12 gives "12", and an object can travel in a single form field.
std::string FormText(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

TEST(ApiDescription, RoutesMatchAndExamplesAreAccepted) {
    REQUIRE_TEST_DB();
    const Json doc = ReadDescription();
    ASSERT_EQ(doc.at("openapi").get<std::string>().substr(0, 2), "3.");

    // Declared before the service so that it is destroyed after it: the database is dropped once
    // the service object is gone. The lookup stub outlives the service for the same reason.
    ExampleDatabase database;
    ASSERT_TRUE(database.ok()) << "cannot create the examples' database";
    testsupport::NumberLookupStub nl;
    // The JSON log format is needed to read the routes from the output below, and NL_URL sends
    // number lookups to the stub.
    ServiceProcess svc(testsupport::WithDataSource{}, database.ds(),
                       {{"LOG_FORMAT", "json"}, {"NL_URL", nl.Url()}});
    ASSERT_TRUE(svc.Started()) << svc.Output();

    // The routes the service registered, from its start-up log lines.
    std::set<std::pair<std::string, std::string>> registered;
    {
        std::istringstream in(svc.Output());
        std::string line;
        while (std::getline(in, line)) {
            // Parsing without exceptions turns a line that is not JSON into a discarded value. The
            // object check then has to come first, because value() throws on anything else.
            Json j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.value("msg", "") == "Route")
                registered.emplace(Lower(j.at("method")), OpenApiPath(j.at("route")));
        }
    }
    // The keys of a path item are its methods, apart from "parameters", which holds what the
    // methods share.
    std::set<std::pair<std::string, std::string>> described;
    for (auto& [path, item] : doc.at("paths").items())
        for (auto& [method, op] : item.items())
            if (method != "parameters") described.emplace(method, path);
    // Without a lower bound, an empty set of routes would pass the first loop without checking
    // anything. The two loops compare the sets in both directions and name each route that
    // differs.
    EXPECT_GE(registered.size(), 15u);
    for (const auto& r : registered)
        EXPECT_TRUE(described.count(r)) << "not described: " << r.first << " " << r.second;
    for (const auto& d : described)
        EXPECT_TRUE(registered.count(d))
            << "described but not served: " << d.first << " " << d.second;

    // The served description is the repository's.
    auto served = svc.Client()->Get("/openapi.json");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    // Parsed values are compared, so white space and the order of members do not matter.
    EXPECT_EQ(Json::parse(served->body), doc);

    // Every operation is called with its examples; the answer must be one the description lists
    // and carry the members its schema requires. A request body example must succeed.
    int examples = 0;
    for (auto& [path, item] : doc.at("paths").items()) {
        for (auto& [method, op] : item.items()) {
            std::string target = path;
            std::string query;
            // Builds the request target from the parameter examples. With an example of 7,
            // "/import/{id}/cancel" becomes "/import/7/cancel", and query parameters are gathered
            // apart and added at the end. They are not percent-encoded, so the examples must
            // already be fit for a URL.
            for (const auto& p : op.value("parameters", Json::array())) {
                ASSERT_TRUE(p.contains("example")) << method << " " << path;
                const std::string name = p.at("name").get<std::string>();
                if (p.value("in", "path") == "query") {
                    query += (query.empty() ? "?" : "&") + name + "=" + FormText(p.at("example"));
                    continue;
                }
                const std::string key = "{" + name + "}";
                target.replace(target.find(key), key.size(), FormText(p.at("example")));
            }
            target += query;
            struct Call {
                std::string name;
                std::string contentType;
                Json value;
            };
            std::vector<Call> calls;
            if (op.contains("requestBody"))
                for (auto& [ctype, media] : op["requestBody"]["content"].items()) {
                    // Kept in a named variable because items() refers to its container, and a
                    // temporary would be gone while the loop runs. Inside this block the name
                    // hides the counter of calls.
                    const Json examples = media.value("examples", Json::object());
                    for (auto& [name, ex] : examples.items())
                        calls.push_back({name, ctype, ex.at("value")});
                }
            // Must be taken before the placeholder call is added, after which the list is never
            // empty.
            const bool withBody = !calls.empty();
            if (calls.empty()) calls.push_back({"(no body)", "", Json()});

            for (const auto& call : calls) {
                SCOPED_TRACE(method + " " + target + " " + call.name);
                auto client = svc.Client();
                // A get is sent as GET and any other method as POST. The content type then picks
                // the body: JSON as it stands, form fields one by one, or an empty form for the
                // placeholder call.
                auto r = [&]() -> httplib::Result {
                    if (method == "get") return client->Get(target);
                    if (call.contentType == "application/json")
                        return client->Post(target, call.value.dump(), "application/json");
                    if (call.contentType == "application/x-www-form-urlencoded") {
                        httplib::Params params;
                        for (auto& [k, v] : call.value.items()) params.emplace(k, FormText(v));
                        return client->Post(target, params);
                    }
                    return client->Post(target, "", "application/x-www-form-urlencoded");
                }();
                ASSERT_TRUE(r);
                ++examples;
                const std::string status = std::to_string(r->status);
                // A call without a body example may get any status the description lists, for
                // instance a 404 for an id this new database does not have.
                if (withBody) {
                    EXPECT_EQ(r->status, 200) << r->body;
                }
                // Response keys are strings, hence the converted status. This has to stop the
                // test, because the lookup below is on a constant value and needs the key to
                // exist.
                ASSERT_TRUE(op.at("responses").contains(status))
                    << "undocumented answer " << status << ": " << r->body;
                const Json& answer = op["responses"][status];
                // An answer described without a JSON body has no schema to compare, so its status
                // is the last thing checked.
                if (!answer.contains("content") || !answer["content"].contains("application/json"))
                    continue;
                {
                    Json body = Json::parse(r->body, nullptr, false);
                    ASSERT_FALSE(body.is_discarded()) << r->body;
                    // contains() is false for a body that is not an object, so such an answer is
                    // reported as lacking its members and does not throw.
                    for (const auto& key :
                         RequiredKeys(doc, answer["content"]["application/json"]["schema"]))
                        EXPECT_TRUE(body.contains(key)) << key << " missing in " << r->body;
                }
            }
        }
    }
    // Keeps the test from passing when the loops above found little or nothing to call.
    EXPECT_GE(examples, 15);
}

}  // namespace

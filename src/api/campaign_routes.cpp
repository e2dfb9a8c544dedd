#include "api/campaign_routes.h"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "api/import_request.h"
#include "api/import_routes.h"
#include "api/source_request.h"
#include "imports/campaign_fields.h"
#include "render/message.h"
#include "service/import_record.h"
#include "sources/number_lookup_reader.h"

namespace api {
using Json = nlohmann::json;

namespace {

// Goes into the binder and into the error texts built below, so both name the same record.
constexpr const char* kRecord = "SRouteCampaign";

std::string Unmarshal(const Json& j, std::string_view record, std::string_view key,
                      std::string_view type) {
    return fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                       http::JsonTypeName(j), record, key, type);
}

// For MessageTemplates this gives "Key: 'SRouteCampaign.MessageTemplates' Error:Field validation
// for 'MessageTemplates' failed on the 'required' tag".
std::string RequiredFailure(std::string_view field) {
    return fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the 'required' tag",
                       kRecord, field, field);
}

// True when a list field was sent at all (repeated form values, or a non-null JSON value).
bool Sent(const http::Body& body, const std::string& key) { return body.Has(key); }

// A list of JSON objects: the JSON array under `jsonKey`, or one JSON object text per form
// value of `formKey`. nullopt when not sent.
base::Result<std::optional<std::vector<Json>>> ObjectList(const http::Body& body,
                                                          const std::string& formKey,
                                                          const std::string& jsonKey,
                                                          std::string_view type) {
    // The optional keeps "not sent" apart from "sent but empty"; ReadReplyActions depends on that
    // difference.
    std::optional<std::vector<Json>> out;
    if (body.IsJson()) {
        auto it = body.json().find(jsonKey);
        if (it == body.json().end() || it->is_null()) return out;
        if (!it->is_array()) return base::Error(Unmarshal(*it, kRecord, jsonKey, type));
        // Copies the elements without looking at their types; the callers check that each one is
        // an object.
        out.emplace(it->begin(), it->end());
        return out;
    }
    // Has also sees file parts, while Texts reads fields alone, so a key sent just as a file gives
    // an empty list and not nullopt.
    if (!body.Has(formKey)) return out;
    out.emplace();
    // One form value is one element: a value holding a whole array becomes a single array element,
    // which the callers then refuse. An empty value fails to parse.
    for (const auto& text : body.Texts(formKey)) {
        auto j = http::ParseJsonText(text);
        if (!j.ok()) return j.error();
        out->push_back(std::move(j).value());
    }
    return out;
}

// Typed members of one element object.
base::Error GetInt(const Json& obj, std::string_view record, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_number_integer() && !it->is_number_unsigned())
        return base::Error(Unmarshal(*it, record, key, "int64"));
    out = it->get<int64_t>();
    return {};
}
// Stricter than Body::Text, which prints numbers and booleans: here anything but a string is an
// error. Missing and null again keep the default.
base::Error GetText(const Json& obj, std::string_view record, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Error(Unmarshal(*it, record, key, "string"));
    out = it->get<std::string>();
    return {};
}
// Takes true and false alone; 0, 1 and "true" are type errors.
base::Error GetBool(const Json& obj, std::string_view record, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_boolean()) return base::Error(Unmarshal(*it, record, key, "bool"));
    out = it->get<bool>();
    return {};
}

// The list has a different key in each format: msg_templates in a form, message_templates in JSON.
// If an element fails, the ones before it are already in `out`.
base::Error ReadTemplates(const http::Body& body, imports::SRouteCampaign& out) {
    auto list = ObjectList(body, "msg_templates", "message_templates", "[]SMessageTemplate");
    if (!list.ok()) return list.error();
    // The loop below appends, so templates already in `out` have to go first or they would mix
    // with the new ones.
    out.MessageTemplates.clear();
    // The outer * opens the Result and the inner one the optional. A missing list and an empty one
    // get the same "required" failure.
    if (!*list || (*list)->empty()) return base::Error(RequiredFailure("MessageTemplates"));
    for (const auto& e : **list) {
        if (!e.is_object())
            return base::Error(Unmarshal(e, kRecord, "MessageTemplates", "SMessageTemplate"));
        render::SMessageTemplate t;
        if (auto err = GetInt(e, "SMessageTemplate", "id", t.Id); !err.ok()) return err;
        if (auto err = GetText(e, "SMessageTemplate", "text", t.Text); !err.ok()) return err;
        if (auto err = GetBool(e, "SMessageTemplate", "enabled", t.Enabled); !err.ok()) return err;
        out.MessageTemplates.push_back(std::move(t));
    }
    return {};
}

// Unlike the templates these are optional: not sent leaves nullopt, while a JSON [] leaves an
// empty list.
base::Error ReadReplyActions(const http::Body& body, imports::SRouteCampaign& out) {
    auto list = ObjectList(body, "reply_actions", "reply_actions", "[]SRouteReplyAction");
    if (!list.ok()) return list.error();
    out.ReplyActions.reset();
    if (!*list) return {};
    out.ReplyActions.emplace();
    for (const auto& e : **list) {
        if (!e.is_object())
            return base::Error(Unmarshal(e, kRecord, "ReplyActions", "SRouteReplyAction"));
        imports::SRouteReplyAction a;
        if (auto err = GetText(e, "SRouteReplyAction", "keywords", a.Keywords); !err.ok())
            return err;
        if (auto err = GetInt(e, "SRouteReplyAction", "action_type", a.ActionType); !err.ok())
            return err;
        if (auto err = GetText(e, "SRouteReplyAction", "message_template", a.MessageTemplate);
            !err.ok())
            return err;
        out.ReplyActions->push_back(std::move(a));
    }
    return {};
}

}  // namespace

// Plain members are bound straight into `out`; lists and maps wait in side vectors until the
// binder has reported no error. A later failure can still leave `out` partly changed, so it is
// usable only on success.
base::Error BindRouteCampaign(const http::Body& body, imports::SRouteCampaign& out) {
    using C = imports::SRouteCampaign;
    const auto& fields = imports::CampaignFields();
    // Lists and maps are read into these first: a list that was not sent stays nullopt.
    std::vector<std::vector<std::string>> texts(fields.size());
    // All three side vectors are indexed like `fields`, so entry i belongs to fields[i] in the
    // later passes too.
    std::vector<std::vector<int64_t>> ints(fields.size());
    std::vector<Json> objects(fields.size());

    http::Binder b(body, kRecord);
    for (size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        const http::Rules rules{.required = f.required};
        // The table holds member pointers of different types in a variant. The lambda is
        // instantiated once per type, and `if constexpr` drops the branches that would not compile
        // for that type.
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(out.*member)>;
                if constexpr (std::is_same_v<T, int64_t>) {
                    b.Int(f.field, f.key, out.*member, rules);
                } else if constexpr (std::is_same_v<T, double>) {
                    b.Float(f.field, f.key, out.*member, rules);
                } else if constexpr (std::is_same_v<T, bool>) {
                    b.Bool(f.field, f.key, out.*member, rules);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    b.Text(f.field, f.key, out.*member, rules);
                } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
                    b.TextList(f.field, f.key, texts[i], rules);
                } else if constexpr (std::is_same_v<T, std::optional<std::vector<int64_t>>>) {
                    b.IntList(f.field, f.key, ints[i], rules);
                } else if constexpr (std::is_same_v<T, Json>) {
                    // Bound directly into `out`; that it is an object is checked in the last loop.
                    b.JsonField(f.field, f.key, out.*member, rules);
                } else {
                    // The map members end up here. They are kept as raw JSON so that the third
                    // pass can check the shape and each value.
                    b.JsonField(f.field, f.key, objects[i], rules);
                }
            },
            f.member);
    }
    // Binder failures are reported before any trouble with templates or reply actions, and nothing
    // from the side vectors is used until this passes.
    if (auto err = b.Finish(); !err.ok()) return err;
    if (auto err = ReadTemplates(body, out); !err.ok()) return err;
    if (auto err = ReadReplyActions(body, out); !err.ok()) return err;

    for (size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        // get_if is null for the other member types, so this pass touches string lists and integer
        // lists alone. The reset clears a value left in `out` by earlier use.
        if (auto p = std::get_if<std::optional<std::vector<std::string>> C::*>(&f.member)) {
            (out.**p).reset();
            // Has decides, not the vector's size: a JSON [] is a list that was sent, while a
            // missing key or null stays nullopt.
            if (Sent(body, f.key)) out.** p = std::move(texts[i]);
        } else if (auto p = std::get_if<std::optional<std::vector<int64_t>> C::*>(&f.member)) {
            (out.**p).reset();
            if (Sent(body, f.key)) out.** p = std::move(ints[i]);
        }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        auto p = std::get_if<std::optional<std::map<std::string, std::string>> C::*>(&f.member);
        if (p == nullptr) continue;
        (out.**p).reset();
        const Json& given = objects[i];
        // Entries start as null, so this covers fields that were not sent as well as an explicit
        // null.
        if (given.is_null()) continue;
        if (!given.is_object())
            return base::Error(Unmarshal(given, kRecord, f.key, "map[string]string"));
        // Built on the side and moved in at the end, so a bad value never leaves a half-filled map
        // in the field.
        std::map<std::string, std::string> m;
        for (auto it = given.begin(); it != given.end(); ++it) {
            // A null value is the empty text, as the preview reads the same map.
            if (it->is_null()) {
                // The operator[] creates the entry, so the key is kept with an empty text.
                m[it.key()].clear();
                continue;
            }
            // Other scalars are not converted: {"n": 5} is refused, {"n": "5"} is accepted.
            if (!it->is_string()) return base::Error(Unmarshal(*it, kRecord, f.key, "string"));
            m[it.key()] = it->get<std::string>();
        }
        out.** p = std::move(m);
    }
    for (const auto& f : fields) {
        auto p = std::get_if<Json C::*>(&f.member);
        if (p == nullptr) continue;
        const Json& given = out.**p;
        // Null is allowed and means no value was given; arrays and scalars are refused.
        if (!given.is_null() && !given.is_object())
            return base::Error(Unmarshal(given, kRecord, f.key, "map[string]interface {}"));
    }
    return {};
}

// No field is marked required here, so a request may leave out any of the three.
base::Error BindCampaignSourceFields(const http::Body& body, CampaignSourceFields& out) {
    return http::Binder(body, "SRouteCampaignSource")
        .Text("SourceType", "source_type", out.SourceType)
        .Int("PhoneBookId", "phone_book_id", out.PhoneBookId)
        .Int("FolderId", "folder_id", out.FolderId)
        .Finish();
}

// Works on the kind and the mapping in place, so it has to run before the job is pushed.
void ApplyCampaignSource(imports::CampaignImport& kind, std::optional<sources::Mapping>& mapping,
                         const CampaignSourceFields& source, const sources::SourceInfo& info) {
    // For a phone book source the request's own ids are used. For the others the id comes from the
    // opened source and the folder is cleared, so a folder_id of 7 sent with such a source ends up
    // as 0.
    if (source.SourceType == kSourcePhoneBook) {
        kind.phone_book_id = source.PhoneBookId;
        kind.folder_id = source.FolderId;
    } else {
        kind.phone_book_id = info.phone_book_id;
        kind.folder_id = 0;
    }
    // The column change needs a mapping to work on; without one this step is skipped.
    if (source.SourceType == kSourceNumberLookup && mapping) sources::MapPastContactId(*mapping);
    kind.source_type = source.SourceType;
    kind.source_name = info.source_name;
}

ImportRequest CampaignImportRequest(text::Thesaurus& thesaurus, text::ThesaurusCache& cache) {
    auto kind = std::make_shared<imports::CampaignImport>();
    ImportRequest request;
    request.import_type = service::kImportCampaign;
    request.kind = kind;
    // The source fields are read with the rest of the request; a failure to read them is
    // ignored (the source itself was checked by then).
    auto source = std::make_shared<CampaignSourceFields>();
    request.bind_kind = [kind, source](const http::Body& b) -> base::Error {
        if (auto err = BindPhoneNumber(b, kind->phone_cut, kind->phone_add); !err.ok()) return err;
        if (auto err = BindRouteCampaign(b, kind->settings); !err.ok()) return err;
        kind->settings.ShortLinkTrackMessage = true;
        (void)BindCampaignSourceFields(b, *source);
        return {};
    };
    request.before_push = [kind, &thesaurus, &cache, source](db::Pool& db, queue::JobInput& input) {
        // First use of the customer's thesaurus loads it; every use records the time. The job
        // uses it again when it starts and holds it to its end.
        auto customer = service::GetCustomer(db, input.import_id);
        if (customer.ok()) text::UseThesaurus(db, thesaurus, cache, customer->customer_id);
        kind->thesaurus = &thesaurus;
        kind->thesaurus_cache = &cache;
        ApplyCampaignSource(*kind, input.mapping, *source, input.source);
    };
    return request;
}

void RegisterCampaignImportRoutes(http::Server& server, const ImportDeps& deps,
                                  text::Thesaurus& thesaurus, text::ThesaurusCache& cache) {
    http::Post(server, "/campaign/import",
               [deps, &thesaurus, &cache](const http::Request&, http::Response& res,
                                          const http::Body& body) {
                   // The request is built inside the handler, so concurrent imports do not share a
                   // kind. `deps` is a copy held by the handler; the thesaurus and its cache are
                   // references.
                   HandleImportRequest(res, body, deps, CampaignImportRequest(thesaurus, cache));
               });
}

}  // namespace api

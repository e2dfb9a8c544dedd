#include "imports/campaign_builder.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/fnv.h"
#include "base/rng.h"
#include "imports/campaign.h"
#include "phone/npanxx.h"
#include "render/message.h"
#include "shortlink/replace_url.h"
#include "sources/line_reader.h"
#include "text/encoding.h"

namespace imports {

// ---------------------------------------------------------------------------------------------
// Staging table

namespace {
constexpr StagingColumn kCampaignColumns[] = {
    {"campaign_id", "INTEGER"}, {"address_id", "BIGINT"},   {"dst_address", "TEXT"},
    {"message_text", "TEXT"},   {"encoding", "TEXT"},       {"total_segments", "INTEGER"},
    {"placeholders", "JSONB"},  {"shortlink_id", "BIGINT"}, {"customer_id", "INTEGER"},
    {"src_address", "VARCHAR"}, {"url_extra", "INTEGER"},   {"template_id", "INTEGER"},
};
}  // namespace

const StagingTable kCampaignStaging{service::kImportCampaign, kCampaignColumns};

base::Error CreateTempCampaign(db::Pool& db, int64_t importId) {
    return kCampaignStaging.Create(db, importId);
}

void DropTempCampaign(db::Pool& db, int64_t importId) { kCampaignStaging.Drop(db, importId); }

std::string TempCampaignCopyStatement(int64_t importId) {
    return kCampaignStaging.CopyStatement(importId);
}

base::Error TempCampaignCopy(db::Pool& db, int64_t importId, std::string_view copyText,
                             const base::Logger& log) {
    return CopyToStaging(db, TempCampaignCopyStatement(importId), copyText, log);
}

// ---------------------------------------------------------------------------------------------
// Boost grouping

std::string PlaceholderSkeleton(const std::vector<std::string>& templates) {
    std::string out;
    bool inside = false;
    for (const auto& t : templates) {
        for (char c : t) {
            if (c == '[') inside = true;
            if (inside) out.push_back(c);
            if (c == ']') inside = false;
        }
        out.push_back('\n');
    }
    return out;
}

uint64_t BoostContentHash(std::string_view skeleton, const text::FieldMap& fields,
                          const text::FieldMap* defaults) {
    return base::Fnv1Hash64(text::ReplaceTemplate(skeleton, &fields, defaults));
}

uint64_t BoostState::Seed(uint64_t hash, int64_t groupSize, bool geo, uint64_t lata) {
    std::lock_guard lock(hashesMutex);
    const uint64_t size = groupSize < 1 ? 1 : static_cast<uint64_t>(groupSize);
    if (geo) {
        const uint64_t full = full_group_counters[hash];
        const uint64_t next = lata_counters[{hash, lata}];
        const uint64_t n = std::max(full, next);
        const uint64_t members = ++group_sizes[{hash, n}];
        if (members >= size) full_group_counters[hash] = n + 1;
        lata_counters[{hash, lata}] = n + 1;
        return hash + n;
    }
    const uint64_t c = hashes[hash]++;
    return hash + c / size;
}

// ---------------------------------------------------------------------------------------------
// Placeholders JSON

namespace {

void AppendJsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

}  // namespace

void AppendFieldsJson(std::string& out, const std::vector<std::string>& keys,
                      const text::FieldMap& fields) {
    out.push_back('{');
    bool first = true;
    for (const auto& k : keys) {
        auto it = fields.find(k);
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, k);
        out.push_back(':');
        AppendJsonString(out, it == fields.end() ? std::string_view() : it->second);
    }
    out.push_back('}');
}

// ---------------------------------------------------------------------------------------------
// Row worker

class CampaignRowWorker final : public IRowWorker {
public:
    CampaignRowWorker(SCampaignImporter& job, JobContext& ctx, int n)
        : job_(job), log_(ctx.log.With("worker", n)) {
        // Fields: every key of the mapping, refilled per row.
        if (job.Mapping) {
            for (const auto& [key, index] : *job.Mapping) {
                fields_[key] = "";
                columns_.emplace_back(key, index);
                keys_.push_back(key);
            }
        }
        std::sort(keys_.begin(), keys_.end());
        rng_.Seed(0);

        links_.type = job.ShortLinkType;
        if (links_.Generates()) {
            if (job.ShortLinkHosts) links_.domains = *job.ShortLinkHosts;
            if (job.ShortLinkHashtags && !job.ShortLinkHashtags->empty()) {
                auto more = shortlink::GetDomains(ctx.db, *job.ShortLinkHashtags);
                if (more.ok()) {
                    for (auto& d : *more)
                        if (std::find(links_.domains.begin(), links_.domains.end(), d) ==
                            links_.domains.end())
                            links_.domains.push_back(d);
                }
            }
        }
        links_.protocol = job.ShortLinkProtocol;
        links_.desktop = job.ShortLinkDesktop;
        links_.mobile = job.ShortLinkMobile;
        links_.preview = job.ShortLinkPreview;
        links_.redirect_limit = job.ShortLinkRedirectLimit;
        links_.expire = job.ShortLinkExpireTs;
        links_.use_subdomain = job.ShortLinkUseSubdomain;
        links_.book_id = job.ShortLinkBookId;

        std::vector<std::string> texts;
        for (const auto& t : job.MessageTemplates) texts.push_back(t.Text);
        skeleton_ = PlaceholderSkeleton(texts);
        wrongCountry_ = fmt::format(kErrPhoneCountryIsNot, job.country_->CountryName);
        srcAddress_ = job.SrcAddress;
        campaignId_ = std::to_string(job.campaignId);
        customerId_ = std::to_string(job.customer_.customer_id);
        defaults_ = job.Defaults ? &job.defaults_ : nullptr;
    }

    RowVerdict Check(const sLine& line, std::string& batch, RowError& err) override {
        // 1. Telephone number.
        NormalizePhone(Cell(line.L, job_.phoneIndex_), job_.PhoneCut, job_.PhoneAdd, number_);
        if (number_.empty()) {
            err.message = kErrPhoneRequired;
            return RowVerdict::kRejected;
        }
        // 2. Country.
        const phone::SCountry* found = job_.detector_->CountriesTree.Find(number_);
        if (found == nullptr || found->CountryId != job_.country_->CountryId) {
            err.value = number_;
            err.message = wrongCountry_;
            return RowVerdict::kRejected;
        }
        // 3. Fields.
        for (const auto& [key, index] : columns_) fields_[key].assign(Cell(line.L, index));

        // 4. Url extra (and the group seed in boost mode).
        int64_t urlExtra = static_cast<int64_t>(line.N);
        if (job_.BoostMode) {
            const uint64_t hash = BoostContentHash(skeleton_, fields_, defaults_);
            const bool geo = job_.ShortLinkGeoClickerDetection && number_[0] == '1';
            uint64_t lata = 0;
            if (geo) lata = phone::NpaNxxLata(std::string_view(number_).substr(1, 6));
            const uint64_t seed = job_.boost_->Seed(hash, job_.BoostGroupSize, geo, lata);
            rng_.Seed(static_cast<int64_t>(seed));
            urlExtra = rng_.Intn(kBoostUrlExtraRange);
        }

        // 5. Template.
        const auto& templates = job_.MessageTemplates;
        const SMessageTemplate& tmpl =
            templates[static_cast<size_t>(urlExtra % static_cast<int64_t>(templates.size()))];
        if (tmpl.Text.empty()) {
            err.message = kErrMessageTextRequired;
            return RowVerdict::kRejected;
        }

        // 6. Rendering: fields, thesaurus, rotations.
        renderer_.Fields(tmpl.Text, &fields_, defaults_);
        std::shared_ptr<const text::GroupIdMap> groupToId;
        if (job_.Thesaurus != nullptr)
            groupToId = job_.Thesaurus->Snapshot(job_.customer_.customer_id).group_to_id;
        renderer_.Words({job_.groups_.get(), groupToId.get()}, rng_);

        // 7. Short links.
        std::optional<int64_t> shortlinkId;
        if (links_.Generates()) {
            if (renderer_.GenerateLinks(rng_, links_, *job_.generator_, job_.campaignId,
                                        urlExtra)) {
                err.value = number_;
                err.message = kErrCannotReplaceUrl;
                return RowVerdict::kRejected;
            }
        } else if (links_.type == "shortlinks_book") {
            if (const shortlink::SShortLink* link = renderer_.BookLink(*job_.roundRobin_, urlExtra))
                shortlinkId = link->ShortLinkId;
        }

        // 8. Encoding, 9. segments.
        const render::Encoded encoded = renderer_.Encode();
        if (encoded.encoding == nullptr) {
            err.message = kErrCannotDetectEncoding;
            return RowVerdict::kRejected;
        }
        const text::IEncoding* enc = encoded.encoding;
        const int segments = encoded.segments;
        const std::string& rendered = renderer_.text();
        job_.totalSegments_.fetch_add(static_cast<uint64_t>(segments));

        // 10. Placeholders, 11. the staging row.
        const auto addressId = sources::LineGetIntPtr(line.L, job_.addressIndex_);
        db::AppendCopyField(batch, campaignId_);
        batch.push_back('\t');
        if (addressId)
            db::AppendCopyField(batch, std::to_string(*addressId));
        else
            db::AppendCopyNull(batch);
        batch.push_back('\t');
        db::AppendCopyField(batch, number_);
        batch.push_back('\t');
        db::AppendCopyField(batch, rendered);
        batch.push_back('\t');
        db::AppendCopyField(batch, enc->Name());
        batch.push_back('\t');
        db::AppendCopyField(batch, std::to_string(segments));
        batch.push_back('\t');
        json_.clear();
        AppendFieldsJson(json_, keys_, fields_);
        db::AppendCopyField(batch, json_);
        batch.push_back('\t');
        if (shortlinkId)
            db::AppendCopyField(batch, std::to_string(*shortlinkId));
        else
            db::AppendCopyNull(batch);
        batch.push_back('\t');
        db::AppendCopyField(batch, customerId_);
        batch.push_back('\t');
        db::AppendCopyTextOrNull(batch, srcAddress_);
        batch.push_back('\t');
        db::AppendCopyField(batch, std::to_string(urlExtra));
        batch.push_back('\t');
        db::AppendCopyField(batch, std::to_string(tmpl.Id));
        batch.push_back('\n');
        return RowVerdict::kAccepted;
    }

private:
    SCampaignImporter& job_;
    base::Logger log_;
    text::FieldMap fields_;
    std::vector<std::pair<std::string, int>> columns_;
    std::vector<std::string> keys_;
    base::Rng rng_;
    shortlink::LinkSettings links_;
    render::MessageRenderer renderer_;
    std::string skeleton_;
    std::string wrongCountry_;
    std::string srcAddress_;
    std::string campaignId_;
    std::string customerId_;
    const text::FieldMap* defaults_ = nullptr;
    std::string number_;
    std::string json_;
};

std::unique_ptr<IRowWorker> SCampaignImporter::NewRowWorker(int n, JobContext& ctx) {
    return std::make_unique<CampaignRowWorker>(*this, ctx, n);
}

std::string SCampaignImporter::CopyStatement() const { return TempCampaignCopyStatement(ImportId); }

}  // namespace imports

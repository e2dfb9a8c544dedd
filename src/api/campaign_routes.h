#pragma once
// POST /campaign/import: the campaign's parameter groups and its source fields (imports/campaign.h
// does the work).

#include <cstdint>
#include <string>

#include "api/server.h"
#include "base/error.h"
#include "imports/campaign.h"
#include "queue/queue.h"
#include "sources/line_reader.h"
#include "text/thesaurus.h"

namespace api {

// Where the recipients come from, read last from the request (failures ignored).
struct SRouteCampaignSource {
    std::string SourceType;
    int64_t PhoneBookId = 0;
    int64_t FolderId = 0;
};

// Binds SRouteCampaign from a form, multipart or JSON body. List fields come as repeated form
// values; msg_templates and reply_actions as one JSON object text per element, defaults and
// conversation_template as JSON object texts. In a JSON body the templates are under
// message_templates.
base::Error BindRouteCampaign(const api::http::Body& body, imports::SRouteCampaign& out);
base::Error BindRouteCampaignSource(const api::http::Body& body, SRouteCampaignSource& out);

// The request's source fields applied to the job: phone book and folder, the number-lookup
// column shift (address_id at 0, every other column one further), source type and name.
void ApplyCampaignSource(imports::SCampaignImporter& job, const SRouteCampaignSource& source,
                         const sources::SourceInfo& info);

// POST /campaign/import. `thesaurus` and `cache` are the process-wide thesaurus store and use
// cache; both must outlive the server.
void RegisterCampaignImportRoutes(api::http::Server& server, queue::SQueue& q,
                                  text::Thesaurus& thesaurus, text::ThesaurusCache& cache);

}  // namespace api

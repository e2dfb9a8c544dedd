#pragma once
// POST /campaign/import: the campaign's parameter groups and its source fields (imports/campaign.h
// does the work).

#include <cstdint>
#include <optional>
#include <string>

#include "api/import_request.h"
#include "api/server.h"
#include "base/error.h"
#include "imports/campaign.h"
#include "queue/queue.h"
#include "sources/row_source.h"
#include "text/thesaurus.h"

namespace api {

// Where the recipients come from (the SRouteCampaignSource group; failures to read it are
// ignored).
struct CampaignSourceFields {
    std::string SourceType;
    int64_t PhoneBookId = 0;
    int64_t FolderId = 0;
};

// Binds SRouteCampaign from a form, multipart or JSON body. List fields come as repeated form
// values; msg_templates and reply_actions as one JSON object text per element, defaults and
// conversation_template as JSON object texts. In a JSON body the templates are under
// message_templates.
base::Error BindRouteCampaign(const http::Body& body, imports::SRouteCampaign& out);
base::Error BindCampaignSourceFields(const http::Body& body, CampaignSourceFields& out);

// The request's source fields applied to the kind and the job's mapping: phone book and folder,
// the number-lookup source's column layout (sources::MapPastContactId), source type and name.
void ApplyCampaignSource(imports::CampaignImport& kind, std::optional<sources::Mapping>& mapping,
                         const CampaignSourceFields& source, const sources::SourceInfo& info);

// POST /campaign/import. `thesaurus` and `cache` are the process-wide thesaurus store and use
// cache; both must outlive the server.
// The request of a campaign import, fresh for one import.
ImportRequest CampaignImportRequest(text::Thesaurus& thesaurus, text::ThesaurusCache& cache);

void RegisterCampaignImportRoutes(http::Server& server, const ImportDeps& deps,
                                  text::Thesaurus& thesaurus, text::ThesaurusCache& cache);

}  // namespace api

/*
 * Ties database column names to the members of three record types, with one table of name and
 * member-pointer pairs for each type. Each table is built on the first call to its PGFields and
 * shared by later calls.
 */
#include "campaign_tables/records.h"

namespace campaign_tables {

// Two members are named differently from their columns: attachment_id maps to Attachment and
// address_book_id to PhoneBookId. Column names are plain text, so the compiler checks the member
// but not the spelling of the column.
const db::PGFieldList<SCampaign>& SCampaign::PGFields() {
    // A function-local static is initialised once even when threads race to it, and the returned
    // reference stays valid until static destruction at exit.
    static const db::PGFieldList<SCampaign> fields{
        {"campaign_id", &SCampaign::CampaignId},
        {"campaign_uuid", &SCampaign::CampaignUuid},
        {"customer_id", &SCampaign::CustomerId},
        {"web_user_id", &SCampaign::WebUserId},
        {"campaign_name", &SCampaign::CampaignName},
        {"attachment_id", &SCampaign::Attachment},
        {"country_id", &SCampaign::CountryId},
        {"src_address", &SCampaign::SrcAddress},
        {"message_templates", &SCampaign::MessageTemplates},
        {"schedule_enabled", &SCampaign::ScheduleEnabled},
        {"schedule_tz", &SCampaign::ScheduleTz},
        {"schedule_times", &SCampaign::ScheduleTimes},
        {"campaign_description", &SCampaign::CampaignDescription},
        {"boost", &SCampaign::Boost},
        {"params", &SCampaign::Params},
        {"impression_url", &SCampaign::ImpressionUrl},
        {"connection_id", &SCampaign::ConnectionId},
        {"reply_connection_id", &SCampaign::ReplyConnectionId},
        {"conversation_template", &SCampaign::ConversationTemplate},
        {"sms_total", &SCampaign::SmsTotal},
        {"sms_new", &SCampaign::SmsNew},
        {"sms_failed", &SCampaign::SmsFailed},
        {"messages_total", &SCampaign::MessagesTotal},
        {"messages_failed_total", &SCampaign::MessagesFailedTotal},
        {"address_book_id", &SCampaign::PhoneBookId},
    };
    return fields;
}

// The campaign_id column is also listed for SCampaign, so renaming it in both database tables
// means editing both lists.
const db::PGFieldList<SReplyAction>& SReplyAction::PGFields() {
    static const db::PGFieldList<SReplyAction> fields{
        {"id", &SReplyAction::Id},
        {"action_type", &SReplyAction::ActionType},
        {"campaign_id", &SReplyAction::CampaignId},
        {"message_template", &SReplyAction::MessageTemplate},
    };
    return fields;
}

// The name "id" also appears in SReplyAction's list; names need to be told apart only within one
// list.
const db::PGFieldList<SReplyKeyword>& SReplyKeyword::PGFields() {
    static const db::PGFieldList<SReplyKeyword> fields{
        {"id", &SReplyKeyword::Id},
        {"keyword_text", &SReplyKeyword::KeywordText},
        {"reply_action_id", &SReplyKeyword::ReplyActionId},
    };
    return fields;
}

}  // namespace campaign_tables

/*
 * Turns a job's progress into text that can be passed on: names for its stages and failure causes,
 * and a trimmed copy of a progress reply's data object. kept_progress_members keeps only scalar
 * members, takes status before the others so the member cap never drops it, and shortens each
 * string by characters without splitting a UTF-8 character.
 */
#include "transfer_progress.h"

#include "client_limits.h"

namespace {

// The text up to its first `characters` UTF-8 characters.
std::string cut_to_characters(const std::string& text, std::size_t characters) {
    // Only lead bytes are counted, because continuation bytes match 10xxxxxx. The cut is made at
    // the lead byte of character number `characters`. For example, with 2 characters and "a中b",
    // the cut falls at byte 4, the 'b', and gives "a中".
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at)
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == characters)
            return text.substr(0, at);
    // Text with no more than `characters` characters comes back whole.
    return text;
}

// Strings are shortened to longest_progress_text characters, and numbers, booleans and nulls are
// kept as they are.
nlohmann::json kept_value(const nlohmann::json& value) {
    if (value.is_string())
        return cut_to_characters(value.get_ref<const std::string&>(), longest_progress_text);
    return value;
}

} // namespace

nlohmann::json kept_progress_members(const nlohmann::json& data) {
    nlohmann::json kept = nlohmann::json::object();
    // Anything other than an object, such as null, an array or a discarded parse, gives an empty
    // object.
    if (!data.is_object())
        return kept;
    const auto status = data.find("status");
    if (status != data.end() && status->is_primitive())
        kept["status"] = kept_value(*status);
    for (auto member = data.begin(); member != data.end(); ++member) {
        // The cap is checked before each insert, and status counts toward it.
        if (kept.size() == most_progress_members)
            break;
        if (member.value().is_primitive() && member.key() != "status")
            kept[member.key()] = kept_value(member.value());
    }
    return kept;
}

const char* stage_name(TransferStage stage) {
    switch (stage) {
    case TransferStage::queued:
        return "queued";
    case TransferStage::preparing:
        return "preparing";
    case TransferStage::uploading:
        return "uploading";
    case TransferStage::merging:
        return "merging";
    case TransferStage::processing:
        return "processing";
    case TransferStage::fetching:
        return "fetching";
    case TransferStage::ended:
        return "ended";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

const char* cause_name(FailureCause cause) {
    switch (cause) {
    case FailureCause::none:
        return "";
    case FailureCause::missing_credentials:
        return "missing_credentials";
    case FailureCause::missing_file:
        return "missing_file";
    case FailureCause::prepare_refused:
        return "prepare_refused";
    case FailureCause::slice_refused:
        return "slice_refused";
    case FailureCause::progress_refused:
        return "progress_refused";
    case FailureCause::task_failed:
        return "task_failed";
    case FailureCause::result_refused:
        return "result_refused";
    case FailureCause::service_unreachable:
        return "service_unreachable";
    case FailureCause::stalled:
        return "stalled";
    case FailureCause::reply_malformed:
        return "reply_malformed";
    case FailureCause::file_unreadable:
        return "file_unreadable";
    case FailureCause::service_too_slow:
        return "service_too_slow";
    case FailureCause::result_too_large:
        return "result_too_large";
    case FailureCause::file_changed:
        return "file_changed";
    }
    return "";
}

#include "transfer_progress.h"

const char* stage_name(TransferStage stage) {
    switch (stage) {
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
    }
    return "";
}

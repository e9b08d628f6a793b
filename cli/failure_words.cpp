/*
 * Turns each FailureCause into a short phrase for messages at the terminal, one fixed string per
 * cause, with a fallback for any value no case names.
 */
#include "failure_words.h"

// The switch has a case for every enumerator, so a new cause added without its own case shows up
// as a compiler warning rather than silently taking the generic words.
std::string failure_words(FailureCause cause) {
    switch (cause) {
    case FailureCause::none:
        return "the job broke off";
    case FailureCause::missing_credentials:
        return "there are no usable credentials";
    case FailureCause::missing_file:
        return "the file is not there";
    case FailureCause::prepare_refused:
        return "the service refused to create a task for it";
    case FailureCause::slice_refused:
        return "the service refused a slice of the upload";
    case FailureCause::progress_refused:
        return "the service refused to tell the task's progress";
    case FailureCause::task_failed:
        return "the service could not transcribe it";
    case FailureCause::result_refused:
        return "the service refused to hand over the result";
    case FailureCause::service_unreachable:
        return "the service could not be reached or hung up";
    case FailureCause::stalled:
        return "the service stopped answering";
    case FailureCause::reply_malformed:
        return "the service's reply was not what it should be";
    case FailureCause::file_unreadable:
        return "the file could not be read";
    case FailureCause::service_too_slow:
        return "the service has not finished it after a day of asking";
    case FailureCause::result_too_large:
        return "the service's answer is too large to show";
    case FailureCause::file_changed:
        return "the audio file was changed or replaced after it was queued";
    }
    // Reached only for a value outside the named enumerators, such as an integer cast to
    // FailureCause; it gets the same words as none.
    return "the job broke off";
}

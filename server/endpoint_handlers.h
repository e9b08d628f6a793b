#pragma once

#include "credential_file.h"
#include "form_fields.h"
#include "lfasr_contract.h"
#include "refusals.h"
#include "task_store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ruvasto_service {

// How far a call's ts may stand from the service's clock.
inline constexpr std::int64_t ts_tolerance_seconds = 300;

// A reply of the service: ok 0 with data, or a refusal saying why.
nlohmann::json accepted_reply(const std::string& data, int err_no = lfasr::progress_no_error,
                              const std::string& failed = {});
nlohmann::json refused_reply(const Verdict& why);

// The five endpoints, from request fields to reply. Each call is checked for
// the served app id, a fresh ts and its signature before anything else.
class EndpointHandlers {
  public:
    using Clock = std::function<std::int64_t()>;
    using Enqueue = std::function<void(const std::string& task_id)>;

    EndpointHandlers(Credentials credentials, TaskStore& store, Enqueue enqueue, Clock unix_now);

    nlohmann::json prepare(const FormFields& fields);
    nlohmann::json merge(const FormFields& fields);
    nlohmann::json get_progress(const FormFields& fields);
    nlohmann::json get_result(const FormFields& fields);

    // An upload in steps, as its body arrives: the fields before the slice
    // open a writer, the slice's bytes go to it, the end commits it.
    struct UploadStart {
        nlohmann::json refusal; // null when the slice may come
        std::unique_ptr<TaskStore::SliceWriter> writer;
    };
    UploadStart begin_upload(const FormFields& fields);
    nlohmann::json refuse_upload(const Verdict& why);
    nlohmann::json finish_upload(TaskStore::SliceWriter& writer);
    // An upload whose body held no slice.
    nlohmann::json upload_without_slice(const FormFields& fields);

  private:
    Verdict check_caller(const FormFields& fields) const;
    // The caller's task once the caller is checked, or a refusal when the
    // caller fails its check or the id is missing or not the caller's.
    std::optional<TaskRecord> find_task(const FormFields& fields, Verdict& why) const;
    std::optional<TaskRecord> find_upload_task(const FormFields& fields, Verdict& why) const;

    Credentials credentials_;
    TaskStore& store_;
    Enqueue enqueue_;
    Clock unix_now_;
};

} // namespace ruvasto_service

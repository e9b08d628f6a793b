#pragma once

#include "credential_file.h"
#include "refusals.h"
#include "task_store.h"

#include <cstdint>
#include <functional>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// How far a call's ts may stand from the service's clock.
inline constexpr std::int64_t ts_tolerance_seconds = 300;

// A reply of the service: ok 0 with data, or a refusal saying why.
nlohmann::json accepted_reply(const std::string& data, int err_no = 0,
                              const std::string& failed = {});
nlohmann::json refused_reply(const Verdict& why);

// The five endpoints, from request fields to reply. Each call is checked for
// the served app id, a fresh ts and its signature before anything else.
class ServiceApi {
  public:
    using Clock = std::function<std::int64_t()>;
    using Enqueue = std::function<void(const std::string& task_id)>;

    ServiceApi(Credentials credentials, TaskStore& store, Enqueue enqueue, Clock unix_now);

    nlohmann::json prepare(const httplib::Request& request);
    nlohmann::json upload(const httplib::Request& request);
    nlohmann::json merge(const httplib::Request& request);
    nlohmann::json get_progress(const httplib::Request& request);
    nlohmann::json get_result(const httplib::Request& request);

  private:
    Verdict check_caller(const httplib::Request& request) const;
    // The caller's task once the caller is checked, or a refusal when the
    // caller fails its check or the id is missing or not the caller's.
    std::optional<TaskRecord> find_task(const httplib::Request& request, Verdict& why) const;

    Credentials credentials_;
    TaskStore& store_;
    Enqueue enqueue_;
    Clock unix_now_;
};

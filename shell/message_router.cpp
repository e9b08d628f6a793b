#include "message_router.h"

#include "js_literal.h"

#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Fixed texts the page receives; the cause of a failure never reaches it.
constexpr const char* invalid_call_text = "无效的调用";
constexpr const char* no_file_text = "未选择文件";
constexpr const char* save_failed_text = "保存失败";
constexpr const char* call_failed_text = "操作失败";

constexpr const char* settle_function = "window.__ruvastoSettle";

using Arguments = std::vector<std::string>;
// What an operation gives the page: a text, null when there is none, or a
// refusal with its fixed text.
struct Answer {
    std::optional<std::string> value;
    const char* refusal = nullptr;
};

struct Operation {
    std::size_t arity;
    const char* failure_text;
    std::function<Answer(API&, const Arguments&)> run;
};

const std::map<std::string, Operation>& operations() {
    static const std::map<std::string, Operation> table{
        {"start_transfer",
         {1, call_failed_text,
          [](API& api, const Arguments& args) {
              api.start_transfer(args[0]);
              return Answer{};
          }}},
        {"return_data",
         {0, call_failed_text,
          [](API& api, const Arguments&) { return Answer{api.return_data()}; }}},
        {"apiconfiguration",
         {2, save_failed_text,
          [](API& api, const Arguments& args) {
              api.apiconfiguration(args[0], args[1]);
              return Answer{};
          }}},
        {"stop_search",
         {0, call_failed_text,
          [](API& api, const Arguments&) {
              api.stop_search();
              return Answer{};
          }}},
        {"openFile",
         {0, no_file_text, [](API& api, const Arguments&) { return Answer{api.openFile()}; }}},
        {"transfer_status",
         {0, call_failed_text,
          [](API& api, const Arguments&) { return Answer{api.transfer_status()}; }}},
        {"transfer_result",
         {1, call_failed_text,
          [](API& api, const Arguments& args) { return Answer{api.transfer_result(args[0])}; }}},
        {"credential_state",
         {0, call_failed_text,
          [](API& api, const Arguments&) { return Answer{api.credential_state()}; }}},
        {"save_result",
         {2, save_failed_text,
          [](API& api, const Arguments& args) {
              std::optional<std::string> path = api.save_result(args[0], args[1]);
              return path ? Answer{std::move(path)} : Answer{std::nullopt, no_file_text};
          }}},
    };
    return table;
}

// A missing or null argument is an empty text; any other non-text spoils the call.
std::optional<Arguments> text_arguments(const nlohmann::json& args, std::size_t arity) {
    Arguments texts;
    for (std::size_t i = 0; i < arity; ++i) {
        if (i >= args.size() || args[i].is_null())
            texts.emplace_back();
        else if (args[i].is_string())
            texts.push_back(args[i].get<std::string>());
        else
            return std::nullopt;
    }
    return texts;
}

std::optional<long long> message_id(const nlohmann::json& message) {
    if (!message.is_object())
        return std::nullopt;
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer())
        return std::nullopt;
    return id->get<long long>();
}

} // namespace

namespace {

// Runs one operation and gives the statement that settles its call.
std::string settle_statement(long long call, const Operation& op, API& api,
                             const Arguments& values) {
    try {
        const Answer answer = op.run(api, values);
        if (answer.refusal != nullptr)
            return reject_statement(call, answer.refusal);
        return resolve_statement(call, answer.value ? &*answer.value : nullptr);
    } catch (const std::invalid_argument&) {
        return reject_statement(call, invalid_call_text);
    } catch (const std::exception&) {
        return reject_statement(call, op.failure_text);
    }
}

} // namespace

std::string resolve_statement(long long id, const std::string* value) {
    const nlohmann::json answer = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    return std::string(settle_function) + "(" + std::to_string(id) + ",true," + js_literal(answer) +
           ");";
}

std::string reject_statement(long long id, const std::string& message) {
    return std::string(settle_function) + "(" + std::to_string(id) + ",false," +
           js_literal(message) + ");";
}

MessageRouter::MessageRouter(API& api, RunStatement run_statement, Spawn spawn)
    : api_(api), run_statement_(std::move(run_statement)), spawn_(std::move(spawn)) {}

void MessageRouter::route(const std::string& text) const {
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    const std::optional<long long> id = message_id(message);
    if (!id)
        return; // no promise to settle, and the console carries only the program's own lines
    const auto name = message.find("name");
    const auto args = message.find("args");
    const bool args_usable = args == message.end() || args->is_array();
    const auto operation = name != message.end() && name->is_string()
                               ? operations().find(name->get<std::string>())
                               : operations().end();
    if (operation == operations().end() || !args_usable) {
        run_statement_(reject_statement(*id, invalid_call_text));
        return;
    }
    const nlohmann::json given = args == message.end() ? nlohmann::json::array() : *args;
    std::optional<Arguments> arguments = text_arguments(given, operation->second.arity);
    if (!arguments) {
        run_statement_(reject_statement(*id, invalid_call_text));
        return;
    }
    API& api = api_;
    const RunStatement run_statement = run_statement_;
    const Operation& op = operation->second;
    try {
        spawn_([&api, run_statement, &op, call = *id, values = std::move(*arguments)] {
            run_statement(settle_statement(call, op, api, values));
        });
    } catch (const std::exception&) {
        // No thread to run it on.
        run_statement_(reject_statement(*id, call_failed_text));
    }
}

#include "message_router.h"

#include "bridge_script.h"
#include "js_literal.h"
#include "json_out.h"
#include "lone_surrogates.h"
#include "utf8.h"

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
// The page's own, for a call it has no channel to post on.
constexpr const char* unavailable_text = "桥接不可用";

// Defined on window by the page's side of the bridge.
constexpr const char* settle_function = "__ruvastoSettle";

using Arguments = std::vector<std::string>;
// What an operation gives the page: a text, null when there is none, or a
// refusal with its fixed text. A large text is written straight into the
// statement instead, by `write`.
struct Answer {
    std::optional<std::string> value;
    const char* refusal = nullptr;
    std::function<void(JsonOut& literal)> write = nullptr;
    // A written answer of our own operations may go as a value; those of the
    // five the page contract names always go as their statements.
    bool as_value = false;
};

Answer written(std::function<void(JsonOut& literal)> write) {
    return Answer{std::nullopt, nullptr, std::move(write)};
}

Answer written_value(std::function<void(JsonOut& literal)> write) {
    return Answer{std::nullopt, nullptr, std::move(write), true};
}

struct Operation {
    std::size_t arity;
    const char* failure_text;
    std::function<Answer(API&, const Arguments&)> run;
};

// Every operation the page can call, by name; the page's side is built from it.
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
          [](API& api, const Arguments&) {
              return written([result = api.current_result()](JsonOut& literal) {
                  literal.put(result ? std::string_view(result->text()) : std::string_view());
              });
          }}},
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
        {"openFiles",
         {0, no_file_text, [](API& api, const Arguments&) { return Answer{api.openFiles()}; }}},
        // These answer with JSON text; a job id travels as its decimal text.
        {"transfer_status",
         {0, call_failed_text,
          [](API& api, const Arguments&) { return Answer{api.transfer_status()}; }}},
        {"transfer_result",
         {1, call_failed_text,
          [](API& api, const Arguments& args) {
              return written_value([&api, id = args[0]](JsonOut& literal) {
                  api.write_transfer_result(id, literal);
              });
          }}},
        {"credential_state",
         {0, call_failed_text,
          [](API& api, const Arguments&) { return Answer{api.credential_state()}; }}},
        {"save_result",
         {2, save_failed_text,
          [](API& api, const Arguments& args) {
              std::optional<std::string> path = api.save_result(args[0], args[1]);
              return path ? Answer{std::move(path)} : Answer{std::nullopt, no_file_text};
          }}},
        {"export_jobs",
         {2, save_failed_text,
          [](API& api, const Arguments& args) {
              std::optional<std::string> written = api.export_jobs(args[0], args[1]);
              return written ? Answer{std::move(written)} : Answer{std::nullopt, no_file_text};
          }}},
        {"set_subtitle_rules",
         {1, call_failed_text,
          [](API& api, const Arguments& args) {
              api.set_subtitle_rules(args[0]);
              return Answer{};
          }}},
        {"corrections",
         {0, call_failed_text,
          [](API& api, const Arguments&) { return Answer{api.corrections()}; }}},
        {"set_corrections",
         {1, call_failed_text,
          [](API& api, const Arguments& args) {
              api.set_corrections(args[0]);
              return Answer{};
          }}},
        {"apply_corrections",
         {1, call_failed_text,
          [](API& api, const Arguments& args) { return Answer{api.apply_corrections(args[0])}; }}},
        // The queue of many files.
        {"enqueue",
         {1, call_failed_text,
          [](API& api, const Arguments& args) { return Answer{api.enqueue(args[0])}; }}},
        {"queue_list",
         {2, call_failed_text,
          [](API& api, const Arguments& args) {
              return Answer{api.queue_list(args[0], args[1])};
          }}},
        // The job library across runs.
        {"resume_job",
         {1, call_failed_text,
          [](API& api, const Arguments& args) {
              api.resume_job(args[0]);
              return Answer{};
          }}},
        {"library_list",
         {3, call_failed_text,
          [](API& api, const Arguments& args) {
              return Answer{api.library_list(args[0], args[1], args[2])};
          }}},
        {"library_finds",
         {2, call_failed_text,
          [](API& api, const Arguments& args) {
              return Answer{api.library_finds(args[0], args[1])};
          }}},
        {"library_job",
         {1, call_failed_text,
          [](API& api, const Arguments& args) {
              return written_value(
                  [&api, id = args[0]](JsonOut& literal) { api.write_library_job(id, literal); });
          }}},
        {"library_delete",
         {1, call_failed_text,
          [](API& api, const Arguments& args) {
              api.library_delete(args[0]);
              return Answer{};
          }}},
        {"library_info",
         {0, call_failed_text,
          [](API& api, const Arguments&) { return Answer{api.library_info()}; }}},
        {"library_retry",
         {0, call_failed_text,
          [](API& api, const Arguments&) { return Answer{api.library_retry()}; }}},
        {"edit_sentence",
         {3, save_failed_text,
          [](API& api, const Arguments& args) {
              api.edit_sentence(args[0], args[1], args[2]);
              return Answer{};
          }}},
        {"restore_originals",
         {1, save_failed_text,
          [](API& api, const Arguments& args) {
              api.restore_originals(args[0]);
              return Answer{};
          }}},
        {"name_speaker",
         {3, save_failed_text,
          [](API& api, const Arguments& args) {
              api.name_speaker(args[0], args[1], args[2]);
              return Answer{};
          }}},
        // Null when the job's file is gone or changed.
        {"job_audio",
         {1, call_failed_text,
          [](API& api, const Arguments& args) { return Answer{api.job_audio(args[0])}; }}},
        // The page's words follow the desktop's language.
        {"page_language",
         {0, call_failed_text,
          [](API& api, const Arguments&) { return Answer{api.page_language()}; }}},
    };
    return table;
}

// The statement that settles call `id` on the page with a text that `write`
// puts inside its literal, or with null.
std::string settling(long long id, bool resolved,
                     const std::function<void(JsonOut& literal)>& write) {
    std::string statement = "window." + std::string(settle_function) + "(" + std::to_string(id) +
                            (resolved ? ",true," : ",false,");
    if (!write) {
        statement += "null);";
        return statement;
    }
    statement += '"';
    JsonOut literal(statement, JsonOut::Into::literal);
    write(literal);
    statement += "\");";
    return statement;
}

std::function<void(JsonOut& literal)> text_of(std::string_view text) {
    return [text](JsonOut& literal) { literal.put(text); };
}

// ---- Parsing a call ----

// One call as the page posted it. Without an operation it cannot be served
// and is rejected as invalid.
struct Call {
    long long id = 0;
    const Operation* operation = nullptr;
    Arguments arguments;
};

std::optional<long long> message_id(const nlohmann::json& message) {
    if (!message.is_object())
        return std::nullopt;
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer())
        return std::nullopt;
    return id->get<long long>();
}

const Operation* named_operation(const nlohmann::json& message) {
    const auto name = message.find("name");
    if (name == message.end() || !name->is_string())
        return nullptr;
    const auto operation = operations().find(name->get<std::string>());
    return operation == operations().end() ? nullptr : &operation->second;
}

// A missing or null argument is an empty text; any other non-text spoils the call.
std::optional<Arguments> call_arguments(const nlohmann::json& message, std::size_t arity) {
    const auto given = message.find("args");
    if (given == message.end())
        return Arguments(arity);
    if (!given->is_array())
        return std::nullopt;
    Arguments texts;
    for (std::size_t i = 0; i < arity; ++i) {
        if (i >= given->size() || (*given)[i].is_null())
            texts.emplace_back();
        else if ((*given)[i].is_string())
            texts.push_back((*given)[i].get<std::string>());
        else
            return std::nullopt;
    }
    return texts;
}

// The call a message makes, or nothing when it carries no id to answer.
std::optional<Call> parse_call(const std::string& text) {
    const Scrubbed scrubbed = without_lone_surrogates(text);
    const nlohmann::json message = nlohmann::json::parse(scrubbed.text, nullptr, false);
    const std::optional<long long> id = message_id(message);
    if (!id)
        return std::nullopt;
    Call call;
    call.id = *id;
    // Neither a path nor a credential holds half a character.
    if (scrubbed.had_lone_surrogate)
        return call;
    const Operation* operation = named_operation(message);
    std::optional<Arguments> arguments =
        operation ? call_arguments(message, operation->arity) : std::nullopt;
    if (arguments) {
        call.operation = operation;
        call.arguments = std::move(*arguments);
    }
    return call;
}

// ---- Dispatching it ----

// Whether a text can travel as a value: GLib's strings are UTF-8 and end at a NUL.
bool passes_as_value(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = valid_utf8_length(text, at);
        if (length == 0 || text[at] == '\0')
            return false;
        at += length;
    }
    return true;
}

// The ways to the page a call's answer can take.
struct Settlers {
    RunStatement run_statement;
    SettleWithText settle_with_text;
};

// A written answer as a value where it may and can travel as one; else its statement.
void settle_written(long long id, const Answer& answer, const Settlers& to_page) {
    const auto& write = answer.write;
    if (answer.as_value && to_page.settle_with_text) {
        std::string text;
        JsonOut plain(text, JsonOut::Into::plain);
        write(plain);
        if (passes_as_value(text)) {
            to_page.settle_with_text(id, std::move(text));
            return;
        }
    }
    to_page.run_statement(settling(id, true, write));
}

// Runs the call's operation and settles it.
void settle(const Call& call, API& api, const Settlers& to_page) {
    std::string statement;
    try {
        const Answer answer = call.operation->run(api, call.arguments);
        if (answer.refusal != nullptr) {
            statement = reject_statement(call.id, answer.refusal);
        } else if (answer.write) {
            settle_written(call.id, answer, to_page);
            return;
        } else {
            statement = resolve_statement(call.id, answer.value ? &*answer.value : nullptr);
        }
    } catch (const std::invalid_argument&) {
        statement = reject_statement(call.id, invalid_call_text);
    } catch (const std::exception&) {
        statement = reject_statement(call.id, call.operation->failure_text);
    }
    to_page.run_statement(std::move(statement));
}

void dispatch(Call call, API& api, const Settlers& to_page, const Spawn& spawn) {
    const long long id = call.id;
    try {
        spawn([&api, to_page, call = std::move(call)] { settle(call, api, to_page); });
    } catch (const std::exception&) {
        // No thread to run it on.
        to_page.run_statement(reject_statement(id, call_failed_text));
    }
}

} // namespace

std::string bridge_page_script() {
    nlohmann::json served = nlohmann::json::array();
    for (const auto& [name, operation] : operations())
        served.push_back({{"name", name}, {"arity", operation.arity}});
    const nlohmann::json bridge{{"channel", bridge_channel},
                                {"settle", settle_function},
                                {"invalidCallText", invalid_call_text},
                                {"unavailableText", unavailable_text},
                                {"operations", served}};
    // On a line of its own: the script may end in a comment.
    return std::string(bridge_script) + "\n(" + js_literal(bridge) + ");\n";
}

std::string resolve_statement(long long id, const std::string* value) {
    return settling(id, true, value ? text_of(*value) : nullptr);
}

std::string reject_statement(long long id, const std::string& message) {
    return settling(id, false, text_of(message));
}

std::string settle_text_body() {
    return "window." + std::string(settle_function) + "(id, true, text);";
}

MessageRouter::MessageRouter(API& api, RunStatement run_statement, Spawn spawn,
                             SettleWithText settle_with_text)
    : api_(api), run_statement_(std::move(run_statement)), spawn_(std::move(spawn)),
      settle_with_text_(std::move(settle_with_text)) {}

void MessageRouter::route(const std::string& text) const {
    std::optional<Call> call = parse_call(text);
    if (!call)
        return; // no promise to settle, and the console carries only the program's own lines
    if (!call->operation) {
        run_statement_(reject_statement(call->id, invalid_call_text));
        return;
    }
    dispatch(std::move(*call), api_, Settlers{run_statement_, settle_with_text_}, spawn_);
}

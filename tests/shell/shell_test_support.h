#pragma once

#include "api.h"
#include "temp_folder.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A page that only records the statements it is given, from any thread.
class RecordingPage {
  public:
    // Runs first for each statement, outside the page's lock; set before any statement.
    std::function<void(const std::string& statement)> hook;

    RunStatement runner() {
        return [this](const std::string& statement) {
            if (hook)
                hook(statement);
            const std::lock_guard<std::mutex> lock(mutex_);
            statements_.push_back(statement);
            changed_.notify_all();
        };
    }

    std::vector<std::string> statements() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return statements_;
    }

    // Waits until `count` statements have arrived; false if they never do.
    bool wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return statements_.size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> statements_;
};

// Runs tasks on threads of their own and joins them all before it goes.
class JoinedThreads {
  public:
    JoinedThreads() = default;
    JoinedThreads(const JoinedThreads&) = delete;
    JoinedThreads& operator=(const JoinedThreads&) = delete;
    ~JoinedThreads() { join(); }

    void spawn(std::function<void()> task) { threads_.emplace_back(std::move(task)); }
    void join() {
        for (auto& thread : threads_)
            if (thread.joinable())
                thread.join();
    }

  private:
    std::vector<std::thread> threads_;
};

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `check` as a user whom folder permissions bind, in a child process
// when the tests run as root, and gives whether it held.
inline bool holds_as_ordinary_user(const std::function<bool()>& check) {
    if (::geteuid() != 0)
        return check();
    constexpr uid_t nobody = 65534;
    const pid_t child = ::fork();
    if (child == 0) {
        const bool dropped = ::setgid(nobody) == 0 && ::setuid(nobody) == 0;
        std::_Exit(dropped && check() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A dialog that is never expected to open.
inline std::optional<std::string> no_dialog() {
    return std::nullopt;
}

// A bridge in a folder of its own whose open dialog gives `dialog_answer`.
struct Bridge {
    TempFolder dir;
    RecordingPage page;
    std::optional<std::string> dialog_answer;
    int dialogs_shown = 0;
    API api{dir / "result.txt", page.runner(), [this] {
                ++dialogs_shown;
                return dialog_answer;
            }};
};

// A settle statement taken apart: the call it answers, whether it resolved, the value.
struct Settled {
    long long id = 0;
    bool ok = false;
    nlohmann::json value;
};

inline std::optional<Settled> settled(const std::string& statement) {
    const std::string head = "window.__ruvastoSettle(";
    const std::string tail = ");";
    if (statement.size() < head.size() + tail.size() || statement.rfind(head, 0) != 0 ||
        statement.compare(statement.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    // Its arguments read as a JSON array: id, flag, value.
    const auto parts = nlohmann::json::parse(
        "[" + statement.substr(head.size(), statement.size() - head.size() - tail.size()) + "]",
        nullptr, false);
    if (!parts.is_array() || parts.size() != 3)
        return std::nullopt;
    return Settled{parts[0].get<long long>(), parts[1].get<bool>(), parts[2]};
}

// The JSON that a resolved call's text carries.
inline nlohmann::json answer_json(const std::string& statement) {
    const std::optional<Settled> answer = settled(statement);
    if (!answer || !answer->ok || !answer->value.is_string())
        return nullptr;
    return nlohmann::json::parse(answer->value.get<std::string>(), nullptr, false);
}

// The text of a transfer_result or library_job answer.
inline std::string result_text(const std::string& answer) {
    return nlohmann::json::parse(answer)["text"].get<std::string>();
}

// The bytes that the first `units` UTF-16 code units of UTF-8 `text` from `at` take.
inline std::size_t utf8_bytes_of_units(const std::string& text, std::size_t at, std::size_t units) {
    std::size_t end = at;
    for (; units > 0 && end < text.size(); --units) {
        const auto lead = static_cast<unsigned char>(text[end]);
        const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (bytes == 4)
            --units; // a pair of surrogates
        end += bytes;
    }
    return end - at;
}

// The sentences' words of such an answer, sliced from its text by their
// lengths in UTF-16 code units, or as given apart. Text the lengths leave
// over comes last, so that no comparison passes over it.
inline std::vector<std::string> sentence_texts(const std::string& answer) {
    const nlohmann::json result = nlohmann::json::parse(answer);
    const nlohmann::json& columns = result["sentences"];
    if (columns.contains("text"))
        return columns["text"].get<std::vector<std::string>>();
    const std::string text = result["text"].get<std::string>();
    std::vector<std::string> texts;
    std::size_t at = 0;
    for (const nlohmann::json& length : columns["length"]) {
        const std::size_t bytes = utf8_bytes_of_units(text, at, length.get<std::size_t>());
        texts.push_back(text.substr(at, bytes));
        at += bytes;
    }
    if (at < text.size())
        texts.push_back("left over: " + text.substr(at));
    return texts;
}

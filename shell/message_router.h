#pragma once

#include "api.h"

#include <functional>
#include <string>

// The script-message channel the page posts its calls on.
inline constexpr const char* bridge_channel = "ruvasto";

// Settles the page's promise `id` with `text` handed to the page as a value,
// by calling the function body that settle_text_body() gives with the
// arguments `id` and `text`: a large answer then is no literal that the
// engine parses out of a statement. `text` is UTF-8 and holds no NUL.
using SettleWithText = std::function<void(long long id, std::string text)>;

// Serves the page's script messages {id, name, args}: each call runs through
// Spawn and is answered by a statement that settles the page's promise `id`,
// or, for transfer_result and library_job, whose answers can be large,
// through `settle_with_text` when there is one.
class MessageRouter {
  public:
    MessageRouter(API& api, RunStatement run_statement, Spawn spawn,
                  SettleWithText settle_with_text = nullptr);

    // Never throws: a message that cannot be served is rejected, or dropped
    // when it carries no id to answer.
    void route(const std::string& message) const;

  private:
    API& api_;
    RunStatement run_statement_;
    Spawn spawn_;
    SettleWithText settle_with_text_;
};

// The body of the function that settle_with_text calls: it resolves promise
// `id` with `text`.
std::string settle_text_body();

// The page's side of the bridge, to run before any page script: bridge.js
// given the channel, the settle function, the fixed texts and the operations
// that MessageRouter serves.
std::string bridge_page_script();

// The statement that resolves promise `id` with a text, or with null when there is none.
std::string resolve_statement(long long id, const std::string* value);
// The statement that rejects promise `id` with an Error carrying `message`.
std::string reject_statement(long long id, const std::string& message);

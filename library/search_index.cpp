#include "search_index.h"

#include "sqlite_database.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <new>
#include <set>
#include <sqlite3.h>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// A query shorter than a pair of characters finds nothing in the index: it scans.
constexpr std::size_t shortest_indexed_query = 2;
constexpr std::size_t excerpt_characters = 120;
constexpr std::size_t excerpt_context = 40;

bool continues_character(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Moves on over `count` characters from `at`, or to the end.
std::size_t on_characters(std::string_view text, std::size_t at, std::size_t count) {
    while (at < text.size() && count > 0) {
        ++at;
        while (at < text.size() && continues_character(text[at]))
            ++at;
        --count;
    }
    return at;
}

// A pair of characters, Latin letters lowered as LIKE lowers them, in hex
// digits: the ascii tokenizer keeps such a token whole, whatever the pair holds.
std::string pair_token(std::string_view pair) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(pair.size() * 2);
    for (const char byte : pair) {
        const auto c =
            static_cast<unsigned char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
        token += digits[c >> 4];
        token += digits[c & 0xF];
    }
    return token;
}

void sort_unique(std::vector<std::string>& tokens) {
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
}

// The distinct pairs of neighbouring characters in texts, kept as they are
// read: a long transcript has millions of pairs but far fewer distinct ones.
class DistinctPairs {
  public:
    void add_all(std::string_view text) {
        std::size_t first = 0;
        std::size_t second = on_characters(text, 0, 1);
        while (second < text.size()) {
            const std::size_t end = on_characters(text, second, 1);
            add(text.substr(first, end - first));
            first = second;
            second = end;
        }
    }

    // Sorted, each once.
    std::vector<std::string> tokens() const {
        std::vector<std::string> tokens;
        tokens.reserve(packed_.size() + long_.size());
        for (const std::uint64_t key : packed_) {
            std::array<char, most_packed_bytes> bytes{};
            const auto size = static_cast<std::size_t>(key >> length_shift);
            std::uint64_t rest = key;
            for (std::size_t i = size; i-- > 0; rest >>= 8)
                bytes[i] = static_cast<char>(rest & 0xFF);
            tokens.push_back(pair_token(std::string_view(bytes.data(), size)));
        }
        for (const std::string& pair : long_)
            tokens.push_back(pair_token(pair));
        sort_unique(tokens);
        return tokens;
    }

  private:
    // A pair of up to seven bytes is kept as a number, its length in the top byte.
    static constexpr std::size_t most_packed_bytes = 7;
    static constexpr int length_shift = 56;

    void add(std::string_view pair) {
        if (pair.size() > most_packed_bytes) {
            if (long_.find(pair) == long_.end())
                long_.emplace(pair);
            return;
        }
        std::uint64_t key = 0;
        for (const char byte : pair)
            key = key << 8 | static_cast<unsigned char>(byte);
        packed_.insert(key | static_cast<std::uint64_t>(pair.size()) << length_shift);
    }

    std::unordered_set<std::uint64_t> packed_;
    std::set<std::string, std::less<>> long_;
};

std::string_view value_text(sqlite3_value* value) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(value)))
                 : std::string_view();
}

// search_pairs(file_name, text): the distinct pairs of both, as the index's tokens.
void search_pairs(sqlite3_context* context, int count, sqlite3_value** values) {
    try {
        DistinctPairs pairs;
        for (int i = 0; i < count; ++i)
            pairs.add_all(value_text(values[i]));
        const std::vector<std::string> tokens = pairs.tokens();
        std::size_t size = 0;
        for (const std::string& token : tokens)
            size += token.size() + 1;
        // Written straight into the buffer SQLite keeps, so the tokens are not copied again.
        auto* joined = static_cast<char*>(sqlite3_malloc64(std::max<std::size_t>(size, 1)));
        if (!joined)
            throw std::bad_alloc();
        char* at = joined;
        for (const std::string& token : tokens) {
            at = std::copy(token.begin(), token.end(), at);
            *at++ = ' ';
        }
        sqlite3_result_text64(context, joined, size, sqlite3_free, SQLITE_UTF8);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    }
}

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::size_t characters_in(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !continues_character(c); }));
}

// Moves back over `count` characters from `at`, or to the start.
std::size_t back_characters(const std::string& text, std::size_t at, std::size_t count) {
    while (at > 0 && count > 0) {
        --at;
        if (!continues_character(text[at]))
            --count;
    }
    return at;
}

} // namespace

void add_library_functions(sqlite3* db) {
    const int code = sqlite3_create_function_v2(
        db, "search_pairs", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
        search_pairs, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        throw SqliteError(code, "adding the library's functions", "");
}

std::string pairs_query(const std::string& query) {
    DistinctPairs pairs;
    pairs.add_all(query);
    std::string match;
    for (const std::string& token : pairs.tokens())
        match.append(match.empty() ? "\"" : " \"").append(token).append("\"");
    return match;
}

namespace {

// An excerpt that would start inside a Latin word starts at the next word, or
// at the match itself.
std::size_t word_start(const std::string& text, std::size_t from, std::size_t match) {
    const auto in_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (from == 0 || !in_word(text[from - 1]) || !in_word(text[from]))
        return from;
    std::size_t at = from;
    while (at < match && in_word(text[at]))
        ++at;
    while (at < match && text[at] == ' ')
        ++at;
    return at;
}

} // namespace

std::string excerpt_of(const std::string& text, const std::string& query) {
    const std::size_t match =
        query.empty() ? std::string::npos : ascii_lower(text).find(ascii_lower(query));
    if (match == std::string::npos)
        return text.substr(0, on_characters(text, 0, excerpt_characters));
    const std::size_t from = word_start(text, back_characters(text, match, excerpt_context), match);
    const std::size_t to = on_characters(text, match + query.size(), excerpt_context);
    return text.substr(from, to - from);
}

std::string like_pattern(const std::string& query) {
    std::string pattern = "%";
    for (const char c : query) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

bool indexed(const std::string& query) {
    return characters_in(query) >= shortest_indexed_query;
}

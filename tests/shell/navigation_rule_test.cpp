#include "navigation_rule.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A folder name that needs encoding: a blank, a "#", a "?", a "%" and Chinese.
const std::string page_path = "/home/u/my app #1?/100%/录音/static/index.html";
const std::string page_url = page_file_url(page_path);

struct AddressCase {
    std::string address;
    bool is_page;
};

} // namespace

TEST(NavigationRule, EncodesThePagePathAsTheEngineKeepsIt) {
    EXPECT_EQ(page_file_url("/opt/ruvasto/static/index.html"),
              "file:///opt/ruvasto/static/index.html");
    EXPECT_EQ(page_url, "file:///home/u/my%20app%20%231%3F/100%25/%E5%BD%95%E9%9F%B3/static/"
                        "index.html");
}

TEST(NavigationRule, AllowsOnlyThePageItself) {
    const std::string page_dir = "file:///home/u/my%20app%20%231%3F/100%25/%E5%BD%95%E9%9F%B3/";
    const std::vector<AddressCase> cases{
        {page_url, true},
        {page_url + "#", true},
        {page_url + "#result", true},
        {page_url + "#a?b=c", true},
        // The same page written with other encodings still is the page.
        {"file:///home/u/my%20app%20%231%3f/100%25/录音/static/index.html", true},
        {"FILE:///home/u/my%20app%20%231%3F/100%25/%e5%bd%95%e9%9f%b3/static/%69ndex.html", true},
        // Other files beside it, above it, or named like it.
        {page_dir + "static/evil.html", false},
        {page_dir + "static/index.html.evil", false},
        {page_dir + "static/index.html/", false},
        {page_dir + "static/", false},
        {page_dir + "index.html", false},
        {"file:///etc/passwd", false},
        {"file:///home/u/my app #1?/100%/录音/static/index.html", false}, // "#" starts a fragment
        {page_url + "?x=1", false},
        {page_url + "?", false},
        {"file://localhost/home/u/my%20app%20%231%3F/100%25/%E5%BD%95%E9%9F%B3/static/index.html",
         false},
        {"file://evil.example/home/u/my%20app%20%231%3F/100%25/%E5%BD%95%E9%9F%B3/static/"
         "index.html",
         false},
        // Every other scheme.
        {"http://127.0.0.1:8765/api/prepare", false},
        {"https://example.com/", false},
        {"https://example.com" + page_url.substr(7), false},
        {"data:text/html,<script>API.apiconfiguration('EVIL','x')</script>", false},
        {"blob:file:///0b1e6a52-3c5f-4d0e-9b7a-2f1d8c1e0a11", false},
        {"blob:" + page_url, false},
        {"javascript:API.apiconfiguration('EVIL','x')", false},
        {"about:blank", false},
        {"about:srcdoc", false},
        {"view-source:" + page_url, false},
        {"", false},
        {"index.html", false},
        {"/home/u/my app #1?/100%/录音/static/index.html", false},
    };
    for (const AddressCase& c : cases)
        EXPECT_EQ(is_page_address(page_url, c.address), c.is_page) << c.address;
}

TEST(NavigationRule, NamesOnlySchemeAndHostOfARefusedAddress) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://user:secret@Example.COM:8443/private/path?token=abc#frag",
         "refused navigation: https://example.com"},
        {"http://127.0.0.1:8765/api/prepare?signa=x", "refused navigation: http://127.0.0.1"},
        {"http://[::1]:8080/x", "refused navigation: http://[::1]"},
        {"http://example.com", "refused navigation: http://example.com"},
        {"http://example.com?q=1", "refused navigation: http://example.com"},
        {"file:///home/u/secret/evil.html?x#y", "refused navigation: file://"},
        {"data:text/html,<b>secret</b>", "refused navigation: data:"},
        {"blob:file:///0b1e6a52-3c5f", "refused navigation: blob:"},
        {"javascript:alert('secret')", "refused navigation: javascript:"},
        {"about:blank", "refused navigation: about:"},
        // Whatever an address holds, the line stays one line of plain text.
        {"http://evil.example%0d%0aforged/x",
         "refused navigation: http://evil.example%0d%0aforged"},
        {"http://evil.example\r\nforged line/",
         "refused navigation: http://evil.exampleforgedline"},
        {"not an address", "refused navigation: "},
        {"", "refused navigation: "},
    };
    for (const auto& [address, line] : cases)
        EXPECT_EQ(refusal_line(address), line) << address;
}

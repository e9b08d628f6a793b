/*
 * Reads and writes the credential file as a small JSON object. read_credentials sorts each failure
 * into a problem its reader can be told, and load_credentials keeps only the credentials.
 * save_credentials renders the fixed layout before replacing the file.
 */
#include "credential_file.h"

#include "file_handle.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

std::string json_string(const std::string& text) {
    try {
        // Strict handling makes invalid UTF-8 throw instead of being replaced; ensure_ascii false
        // keeps non-ASCII as itself.
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        throw std::runtime_error("credentials that are not UTF-8 cannot be saved");
    }
}

} // namespace

Credentials load_credentials(const std::filesystem::path& file) {
    return read_credentials(file).credentials;
}

CredentialRead read_credentials(const std::filesystem::path& file) {
    using Problem = CredentialRead::Problem;
    std::error_code error;
    // The error_code form keeps a missing file or a failed status from throwing.
    const auto status = std::filesystem::status(file, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return {{}, Problem::missing, {}};
    if (std::filesystem::is_directory(status))
        return {{}, Problem::unreadable, "it is a folder"};
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {{}, Problem::unreadable, std::strerror(errno)};
    try {
        // at() on a missing member or a non-object, and get on a non-string, throw json exceptions
        // just as parse errors do, so all land below.
        const nlohmann::json content = nlohmann::json::parse(in);
        return {
            {content.at("appid").get<std::string>(), content.at("appsecret").get<std::string>()},
            Problem::none,
            {}};
    } catch (const nlohmann::json::exception&) {
        // A read that broke off mid-file is no fault of the file's contents.
        if (in.bad())
            return {{}, Problem::unreadable, std::strerror(errno)};
        return {{}, Problem::not_credentials, {}};
    }
}

std::string render_credentials(const Credentials& credentials) {
    return "{\n    \"appid\": " + json_string(credentials.appid) +
           ",\n    \"appsecret\": " + json_string(credentials.appsecret) + "\n}";
}

void save_credentials(const std::filesystem::path& file, const Credentials& credentials) {
    // The text is rendered before replace_file is called, so credentials that are not UTF-8 throw
    // with the old file untouched.
    replace_file(file, render_credentials(credentials));
}

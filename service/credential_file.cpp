#include "credential_file.h"

#include "file_handle.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

std::string json_string(const std::string& text) {
    try {
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        throw std::runtime_error("credentials that are not UTF-8 cannot be saved");
    }
}

} // namespace

Credentials load_credentials(const std::filesystem::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return {};
        const nlohmann::json content = nlohmann::json::parse(in);
        return {content.at("appid").get<std::string>(), content.at("appsecret").get<std::string>()};
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

std::string render_credentials(const Credentials& credentials) {
    return "{\n    \"appid\": " + json_string(credentials.appid) +
           ",\n    \"appsecret\": " + json_string(credentials.appsecret) + "\n}";
}

void save_credentials(const std::filesystem::path& file, const Credentials& credentials) {
    replace_file(file, render_credentials(credentials));
}

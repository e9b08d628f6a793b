#include "server_config.h"

#include "file_handle.h"
#include "random_text.h"

#include <fcntl.h>
#include <stdexcept>

namespace ruvasto_service {

namespace fs = std::filesystem;

void create_server_config(const fs::path& file) {
    // A folder made here holds the key, so only its owner may look inside.
    if (file.has_parent_path() && fs::create_directories(file.parent_path()))
        fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    // Claiming the name first makes "refuses to overwrite" hold against a race.
    try {
        FileHandle claim(file, O_WRONLY | O_CREAT | O_EXCL);
    } catch (const std::runtime_error&) {
        if (fs::exists(file))
            throw std::runtime_error(file.string() + " already exists; not overwriting it");
        throw;
    }
    save_credentials(file, {random_hex(appid_bytes), random_hex(secret_key_bytes)});
}

Credentials load_server_config(const fs::path& file) {
    Credentials credentials = load_credentials(file);
    if (credentials.appid.empty() || credentials.appsecret.empty())
        throw std::runtime_error("no app id and secret key in " + file.string() +
                                 "; create them with ruvasto-service --init");
    return credentials;
}

} // namespace ruvasto_service

#include "credential_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t owner_only = S_IRUSR | S_IWUSR;

std::string json_string(const std::string& text) {
    try {
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        throw std::runtime_error("credentials that are not UTF-8 cannot be saved");
    }
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot write the credential file");
        done += static_cast<std::size_t>(n);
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
    const std::string text = render_credentials(credentials);
    // A fresh name, created exclusively: nothing planted at a known name is followed.
    std::string temporary = file.string() + ".XXXXXX";
    FileDescriptor fd(::mkstemp(temporary.data()));
    if (fd.get() < 0)
        fail("cannot create a temporary file beside " + file.string());
    try {
        if (::fchmod(fd.get(), owner_only) != 0)
            fail("cannot restrict " + temporary);
        write_all(fd.get(), text);
        if (::fsync(fd.get()) != 0)
            fail("cannot flush " + temporary);
        if (::close(fd.release()) != 0)
            fail("cannot close " + temporary);
        if (::rename(temporary.c_str(), file.c_str()) != 0)
            fail("cannot replace " + file.string());
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

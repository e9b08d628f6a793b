/*
 * Serves a run's audio files at loopback addresses of the form "/TOKEN/ID". AudioGate gives out an
 * address only when the job's file still opens and matches what the library kept, and answer
 * repeats that check on each request before turning the Range header into a status and a byte
 * stretch. open_jobs_file is where a path becomes a descriptor. The checked descriptor travels
 * inside the AudioReply, so the bytes sent come from the file that passed the check, and OwnedFd
 * closes any descriptor that is not handed on.
 */
#include "audio_gate.h"

#include "job_journal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The 16 random bytes become a token of 32 hex characters.
constexpr std::size_t token_bytes = 16;
// Decimal digits of the largest job id the address takes.
constexpr std::size_t longest_id_digits = 15;

// Matched against the end of the lowercased path in audio_content_type; any other ending gets
// application/octet-stream.
constexpr std::array<std::pair<const char*, const char*>, 5> content_types{{
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},
    {".opus", "audio/ogg"},
}};

bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Fifteen digits stay below the int64 maximum, so stoll cannot overflow; longer text, empty text
// or a sign gives nothing.
std::optional<std::int64_t> decimal(const std::string& text) {
    if (!all_digits(text) || text.size() > longest_id_digits)
        return std::nullopt;
    return std::stoll(text);
}

struct WantedStretch {
    std::optional<std::int64_t> first; // nothing for a suffix: the last `last` bytes
    std::optional<std::int64_t> last;
};

// A single "bytes=" range; anything else is no range at all.
std::optional<WantedStretch> parse_range(const std::string& header) {
    const std::string unit = "bytes=";
    if (header.compare(0, unit.size(), unit) != 0)
        return std::nullopt;
    const std::string stretch = header.substr(unit.size());
    const std::size_t dash = stretch.find('-');
    // Only a single stretch is taken; a list with a comma, or a text without a dash, counts as no
    // range and the whole file is sent.
    if (dash == std::string::npos || stretch.find(',') != std::string::npos)
        return std::nullopt;
    const std::string from = stretch.substr(0, dash);
    const std::string to = stretch.substr(dash + 1);
    // Either side may be empty: "500-" reads to the end, and "-200" asks for the last 200 bytes.
    WantedStretch wanted{decimal(from), decimal(to)};
    // A side that is present but is not a short decimal, such as "5a" or a 16-digit number,
    // refuses the header.
    if ((!from.empty() && !wanted.first) || (!to.empty() && !wanted.last))
        return std::nullopt;
    if (!wanted.first && !wanted.last)
        return std::nullopt;
    // Reversed bounds such as "9-3" are refused.
    if (wanted.first && wanted.last && *wanted.last < *wanted.first)
        return std::nullopt;
    return wanted;
}

// Fills in the stretch of `reply` for a file of reply.total bytes.
void choose_stretch(AudioReply& reply, const std::string& range) {
    const std::optional<WantedStretch> wanted = parse_range(range);
    if (!wanted) {
        reply.status = 200;
        reply.length = reply.total;
        return;
    }
    std::int64_t first = 0;
    std::int64_t last = reply.total - 1;
    if (!wanted->first) {
        // Suffix case: with total 1000, "-200" gives first 800, and "-5000" clamps to 0, the whole
        // file.
        first = std::max<std::int64_t>(0, reply.total - *wanted->last);
    } else {
        first = *wanted->first;
        // An end past the file is cut back: "500-2000" on 1000 bytes gives 500-999, length 500.
        if (wanted->last)
            last = std::min(last, *wanted->last);
    }
    // A start at or past the end, or a suffix of 0 bytes, cannot be met, so the status is 416 and
    // no stretch is set; on an empty file every range ends here.
    if (first >= reply.total || (!wanted->first && *wanted->last == 0)) {
        reply.status = 416;
        return;
    }
    reply.status = 206;
    reply.first = first;
    reply.length = last - first + 1;
}

} // namespace

std::string AudioReply::content_range() const {
    if (status == 416)
        return "bytes */" + std::to_string(total);
    // For 206, first 800 with length 200 and total 1000 gives "bytes 800-999/1000".
    return "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
           std::to_string(total);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // The self check keeps a self-move from closing the descriptor it would then keep.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

bool is_jobs_file(int fd, const StoredJob& job) {
    // When device and inode were kept, the comparison is left to fd_matches_job on the open
    // descriptor.
    if (job.device && job.inode)
        return fd_matches_job(fd, job);
    // Kept by an older program, without device and inode: its size and time
    // are all there is, and its recording stays playable by them.
    struct stat info {};
    const std::optional<FileSnapshot> now =
        ::fstat(fd, &info) == 0 ? snapshot_of(info) : std::nullopt;
    // A failed fstat, or a job that kept no mtime, counts as no match.
    return now && job.mtime_ns && now->bytes == job.bytes && now->mtime_ns == job.mtime_ns;
}

} // namespace

OwnedFd open_jobs_file(const StoredJob& job) {
    // O_NONBLOCK: a FIFO or a device put in the file's place must not hold the
    // opening thread; a regular file reads as it would without it.
    OwnedFd file(::open(job.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // The check runs on the descriptor just opened, not on the path again, so what is checked is
    // what will be read.
    if (!file.valid() || !is_jobs_file(file.get(), job))
        return OwnedFd();
    return file;
}

AudioGate::AudioGate(std::string token, FindJob find_job)
    : token_(std::move(token)), find_job_(std::move(find_job)) {}

std::optional<std::string> AudioGate::address_path(long long job_id) const {
    const std::optional<StoredJob> job = find_job_(job_id);
    // The descriptor opened for this check closes at the end of the statement; answer opens the
    // file again for each request.
    if (!job || !open_jobs_file(*job).valid())
        return std::nullopt;
    return "/" + token_ + "/" + std::to_string(job_id);
}

bool AudioGate::carries_token(const std::string& path) const {
    const std::string prefix = "/" + token_ + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

AudioReply AudioGate::answer(const std::string& path, const std::string& range) const {
    AudioReply reply;
    if (!carries_token(path))
        return reply;
    // token_.size() + 2 skips both slashes; anything after the id, such as "12/x", fails the digit
    // check and the reply stays 404.
    const std::optional<std::int64_t> job_id = decimal(path.substr(token_.size() + 2));
    if (!job_id)
        return reply;
    const std::optional<StoredJob> job = find_job_(*job_id);
    if (!job)
        return reply;
    OwnedFd file = open_jobs_file(*job);
    if (!file.valid())
        return reply;
    reply.file = std::move(file);
    reply.content_type = audio_content_type(job->path);
    // The total is the size the job kept, not a fresh size of the file.
    reply.total = job->bytes;
    choose_stretch(reply, range);
    // Nothing to send: the descriptor goes now rather than with the reply.
    if (!reply.served())
        reply.file = OwnedFd();
    return reply;
}

std::string random_audio_token() {
    std::random_device source;
    std::uniform_int_distribution<int> byte(0, 255);
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (std::size_t i = 0; i < token_bytes; ++i) {
        const int value = byte(source);
        // The high nibble comes first, so byte 167 gives "a7".
        token += hex[value >> 4];
        token += hex[value & 15];
    }
    return token;
}

std::string audio_content_type(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [extension, type] : content_types) {
        const std::string ending = extension;
        if (lower.size() >= ending.size() &&
            lower.compare(lower.size() - ending.size(), ending.size(), ending) == 0)
            return type;
    }
    return "application/octet-stream";
}

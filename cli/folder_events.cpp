/*
 * Reports changes to the top level of one folder, either from inotify or, when inotify is turned
 * off or the folder is on a network file system, by listing the folder again every poll period. An
 * eventfd lets another thread cut a wait short. wait() polls the eventfd together with the inotify
 * descriptor, or the eventfd alone while polling. With inotify, read_events drains every pending
 * event into written and gone names. While polling, poll_listing compares the sorted listing with
 * the previous one kept in listed_.
 */
#include "folder_events.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <linux/magic.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// The mask covers closes after writing, renames in and out, creations, deletions, and the folder's
// own removal or move. IN_ONLYDIR makes adding the watch fail when the path is not a directory.
constexpr std::uint32_t watched_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                         IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Room for many events per read; each holds at most one name.
constexpr std::size_t event_buffer_bytes = 64 * (sizeof(inotify_event) + NAME_MAX + 1);

// The message is built from errno at the moment of the call. The constructor therefore builds it
// before its close calls, which could overwrite errno.
std::runtime_error system_failure(const std::string& what, const std::filesystem::path& dir) {
    return std::runtime_error(what + " " + dir.string() + ": " + std::strerror(errno));
}

// The file systems of other machines, and FUSE, which may be one.
bool network_magic(decltype(statfs::f_type) magic) {
    constexpr std::array<unsigned long, 11> magics = {
        NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC,  CIFS_SUPER_MAGIC, SMB2_SUPER_MAGIC,
        CODA_SUPER_MAGIC, AFS_SUPER_MAGIC,  AFS_FS_MAGIC,     V9FS_MAGIC,
        CEPH_SUPER_MAGIC, FUSE_SUPER_MAGIC, 0x47504653 /* GPFS */};
    // Only the low 32 bits are compared. A magic number that comes back sign-extended in a signed
    // or wider f_type still matches the unsigned constant.
    const auto value = static_cast<unsigned long>(magic) & 0xFFFFFFFFUL;
    return std::find(magics.begin(), magics.end(), value) != magics.end();
}

// The names are sorted so that poll_listing can use set_difference against the previous sorted
// listing. A folder that cannot be opened throws.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        throw system_failure("cannot list", dir);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// lstat tests the link itself, not its target. A failed lstat counts as not a link.
bool is_link(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

} // namespace

// A failed statfs counts as local, so inotify is still tried on that folder.
bool on_network_file_system(const std::filesystem::path& dir) {
    struct statfs info {};
    return ::statfs(dir.c_str(), &info) == 0 && network_magic(info.f_type);
}

FolderEvents::FolderEvents(std::filesystem::path dir, const WatchTimings& timings)
    : dir_(std::move(dir)), timings_(timings) {
    // The eventfd is a counter: wake() adds to it and wait() drains it. Non-blocking means neither
    // call can hang on it.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
        throw system_failure("cannot watch", dir_);
    // When this branch is skipped, inotify_ stays -1, and that is exactly what polling() tests.
    if (timings_.inotify && !on_network_file_system(dir_)) {
        inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // On failure, both descriptors opened so far are closed before throwing, because the
        // destructor does not run for a constructor that throws.
        if (inotify_ < 0 || ::inotify_add_watch(inotify_, dir_.c_str(), watched_events) < 0) {
            const std::runtime_error failure = system_failure("cannot watch", dir_);
            ::close(wake_);
            if (inotify_ >= 0)
                ::close(inotify_);
            throw failure;
        }
    }
    // The first due listing is one poll period away. The caller gets the initial names from
    // listing() instead.
    next_listing_ = std::chrono::steady_clock::now() + timings_.poll;
}

FolderEvents::~FolderEvents() {
    if (inotify_ >= 0)
        ::close(inotify_);
    ::close(wake_);
}

std::vector<FolderChange> FolderEvents::listing() const {
    std::vector<FolderChange> changes;
    for (std::string& name : names_in(dir_))
        changes.push_back({FolderChange::Kind::seen, std::move(name)});
    return changes;
}

// Each call adds 1 to the counter. Several wakes before the next wait still produce a single early
// return.
void FolderEvents::wake() {
    const std::uint64_t one = 1;
    // A full counter wakes the loop as well as one more would.
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

std::vector<FolderChange> FolderEvents::wait(std::optional<std::chrono::milliseconds> patience) {
    using std::chrono::steady_clock;
    // While polling, patience is capped at the time left to the next listing and clamped at zero.
    // For example, 5000 ms of patience with a listing due in 1200 ms waits 1200 ms. An overdue
    // listing waits 0 ms.
    if (polling()) {
        const auto to_listing = std::chrono::duration_cast<std::chrono::milliseconds>(
            next_listing_ - steady_clock::now());
        patience = std::max(std::chrono::milliseconds(0),
                            patience ? std::min(*patience, to_listing) : to_listing);
    }
    std::array<pollfd, 2> waits{{{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}}};
    // With no patience the timeout is -1, so poll blocks until woken or until an event arrives.
    // Very long waits are clamped to INT_MAX ms.
    const int timeout =
        patience ? static_cast<int>(std::min<long long>(patience->count(), INT_MAX)) : -1;
    // While polling, only the eventfd is passed to poll, since inotify_ is -1.
    const int ready = ::poll(waits.data(), polling() ? 1 : 2, timeout);
    if (ready < 0 && errno != EINTR)
        throw system_failure("cannot watch", dir_);
    // The eventfd is drained so the next poll blocks again instead of returning at once.
    if (ready > 0 && (waits[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
    }
    if (!polling())
        return read_events();
    // A wake or an early timeout before the listing is due returns nothing. The due time then
    // stays where it was.
    if (steady_clock::now() < next_listing_)
        return {};
    next_listing_ = steady_clock::now() + timings_.poll;
    return poll_listing();
}

// Reads repeat until the non-blocking descriptor reports EAGAIN, so every queued event is returned
// in one call.
std::vector<FolderChange> FolderEvents::read_events() {
    std::vector<FolderChange> changes;
    alignas(inotify_event) std::array<char, event_buffer_bytes> buffer{};
    while (true) {
        const ssize_t got = ::read(inotify_, buffer.data(), buffer.size());
        if (got <= 0) {
            if (got < 0 && errno != EAGAIN && errno != EINTR)
                throw system_failure("cannot watch", dir_);
            return changes;
        }
        for (ssize_t at = 0; at < got;) {
            inotify_event event{};
            // The header is copied out rather than cast in place, because later records start
            // wherever the previous name's padded length ends. Each record takes
            // sizeof(inotify_event) plus len bytes.
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* name_at = buffer.data() + at + sizeof(inotify_event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            // Losing the folder itself ends the watch. The caller catches this and stops.
            if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0)
                throw std::runtime_error(dir_.string() + " is gone");
            // The queue ran over: what happened meanwhile is in a listing.
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                for (FolderChange& seen : listing())
                    changes.push_back(std::move(seen));
                continue;
            }
            // Events about the folder itself carry no name.
            if (event.len == 0)
                continue;
            // The name is NUL-padded up to len, so strnlen finds its real end.
            std::string name(name_at, ::strnlen(name_at, event.len));
            if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0)
                changes.push_back({FolderChange::Kind::gone, std::move(name)});
            // A link is whole once made; a new file is not until it is closed.
            else if ((event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0 ||
                     ((event.mask & IN_CREATE) != 0 && is_link(dir_ / name)))
                changes.push_back({FolderChange::Kind::written, std::move(name)});
        }
    }
}

// For example, if listed_ held {a, b} and the folder now holds {b, c}, the result is a gone, then
// b and c as seen. The first call has an empty listed_, so it reports no names as gone.
std::vector<FolderChange> FolderEvents::poll_listing() {
    std::vector<std::string> names = names_in(dir_);
    std::vector<FolderChange> changes;
    std::vector<std::string> gone;
    std::set_difference(listed_.begin(), listed_.end(), names.begin(), names.end(),
                        std::back_inserter(gone));
    changes.reserve(gone.size() + names.size());
    for (std::string& name : gone)
        changes.push_back({FolderChange::Kind::gone, std::move(name)});
    for (const std::string& name : names)
        changes.push_back({FolderChange::Kind::seen, name});
    listed_ = std::move(names);
    return changes;
}

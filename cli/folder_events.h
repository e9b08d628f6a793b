#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// How the watched folder is looked at. Tests lower the waits and may turn
// inotify off to drive the polling a network folder gets.
struct WatchTimings {
    // A file inotify cannot vouch for is whole once its size and modification
    // time stayed the same this long.
    std::chrono::milliseconds settle{5000};
    // A folder inotify cannot see writes in is listed this often.
    std::chrono::milliseconds poll{2000};
    // After a close from writing, how long the file must stay as it is: a
    // writer that opens it again for the next piece is not cut short.
    std::chrono::milliseconds close_grace{1000};
    // A file that failed because the service was away, or that another
    // program runs, is looked at again after this.
    std::chrono::milliseconds look_again{30000};
    bool inotify = true;
};

// What happened to one name in the folder.
struct FolderChange {
    enum class Kind {
        written, // closed from writing, renamed in, or linked in: whole now
        seen,    // there, whole or not (a listing, or the first look)
        gone,    // deleted or renamed away
    };
    Kind kind = Kind::seen;
    std::string name;
};

// The top level of one folder, through inotify, or listed over and over
// where inotify cannot see writes (network file systems). Also wakes early
// when asked from another thread.
class FolderEvents {
  public:
    // Throws std::runtime_error when the folder cannot be watched or listed.
    FolderEvents(std::filesystem::path dir, const WatchTimings& timings);
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;
    ~FolderEvents();

    // Whether the folder is listed instead of watched.
    bool polling() const { return inotify_ < 0; }
    // Every name in the folder now, as seen.
    std::vector<FolderChange> listing() const;
    // Waits for changes up to `patience` (forever without), or until woken.
    // While polling, each due listing comes back as seen names, and the names
    // no longer there as gone.
    std::vector<FolderChange> wait(std::optional<std::chrono::milliseconds> patience);
    // Safe from any thread.
    void wake();

  private:
    std::vector<FolderChange> read_events();
    std::vector<FolderChange> poll_listing();

    std::filesystem::path dir_;
    WatchTimings timings_;
    int inotify_ = -1;
    int wake_ = -1;
    std::vector<std::string> listed_;
    std::chrono::steady_clock::time_point next_listing_;
};

// Whether the folder lies on a file system whose writes inotify does not see:
// those of other machines.
bool on_network_file_system(const std::filesystem::path& dir);

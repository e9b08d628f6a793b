#pragma once

#include "cli_options.h"
#include "credential_file.h"
#include "folder_events.h"
#include "job_library.h"

#include <string>

// The waits of --watch, read from RUVASTO_CLI_WATCH_TIMINGS when set, as
// "settle=MS,poll=MS,grace=MS,again=MS,inotify=0": tests lower them and turn
// inotify off. Throws UsageError for anything else.
WatchTimings watch_timings(const char* setting);

// Whether a file of this name is one the batch transcribes: the five
// extensions, in any case.
bool is_audio_name(const std::string& name);

// --watch DIR: transcribes every audio file at the folder's top level once,
// those there and those that arrive, until SIGTERM or SIGINT, which end it
// with status 0 after every finished output is written. `library` may be null.
// Gives the exit status when it cannot go on.
int watch_folder(const CliOptions& options, const Credentials& credentials, JobLibrary* library,
                 const WatchTimings& timings);

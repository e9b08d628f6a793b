/*
 * Looks in two fixed places under the program's folder and returns the first that holds the page.
 */
#include "page_location.h"

#include <array>
#include <system_error>

std::filesystem::path find_page(const std::filesystem::path& program_dir) {
    const std::array<std::filesystem::path, 2> places{
        program_dir / "static" / "index.html",
        program_dir / ".." / "share" / "ruvasto" / "static" / "index.html",
    };
    for (const auto& place : places) {
        std::error_code error;
        // The error_code overload cannot throw, and a failed check counts as absent.
        if (std::filesystem::is_regular_file(place, error))
            return place.lexically_normal();
    }
    return places.front();
}

#include "page_location.h"
#include "shell_test_support.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(PageLocation, PrefersThePageBesideTheProgram) {
    TempFolder dir;
    fs::create_directories(dir / "bin/static");
    fs::create_directories(dir / "share/ruvasto/static");
    write_file(dir / "bin/static/index.html", "beside");
    write_file(dir / "share/ruvasto/static/index.html", "installed");
    EXPECT_EQ(find_page(dir / "bin"), dir / "bin/static/index.html");
}

TEST(PageLocation, FindsTheInstalledPage) {
    TempFolder dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "share/ruvasto/static");
    write_file(dir / "share/ruvasto/static/index.html", "installed");
    EXPECT_EQ(find_page(dir / "bin"), dir / "share/ruvasto/static/index.html");
}

TEST(PageLocation, NamesThePlaceBesideTheProgramWhenThereIsNoPage) {
    TempFolder dir;
    EXPECT_EQ(find_page(dir / "bin"), dir / "bin/static/index.html");
}

// A fixture for tests of the POSIX file calls: a fresh directory of real
// files below the temporary directory, named to the program through z:,
// the host root.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class HostFiles : public ::testing::Test {
public:
    // A fresh root named for the test, with an empty dst/ in it.  Each
    // test has a path of its own: the back-end keeps directories open by
    // path, and an earlier test's would stand for a root made again.
    void MakeRoot(const std::string& name) {
        const char* test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root = std::filesystem::temp_directory_path() / (name + "-" + test + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "dst");
        ::unsetenv("KELVOR_FAULTS");
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void Write(const std::string& rel, const std::string& content) { std::ofstream(root / rel) << content; }
    std::string Read(const std::string& rel) {
        std::ifstream in(root / rel);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The drive path of rel through z:, the host root.
    std::string Drive(const std::string& rel) {
        std::string path = "z:" + (root / rel).string();
        for (char& c : path)
            if (c == '/') c = '\\';
        return path;
    }

    std::filesystem::path root;
};

// End-to-end harness: each case gets a fresh directory on drive t: (under
// Wine the same directory is on s: too; natively a case maps s: itself
// through KELVOR_DRIVES in RunOptions::env), builds a small tree there with real files, runs
// the program, natively or under Wine, with scripted key presses on
// standard input, and looks at its output, exit status and the files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace e2e {

struct Build {
    std::string name;  // "native" or "wine"
    bool wine;
};

inline void PrintTo(const Build& build, std::ostream* os) { *os << build.name; }

struct RunResult {
    int status;       // exit status; -1 when killed after the time limit
    std::string out;  // standard output, line ends as LF
    std::string err;  // standard error: natively nothing, under Wine its own notes
};

struct RunOptions {
    std::string input = {};            // key presses, one byte each; input then ends
    std::string faults = {};            // KELVOR_FAULTS for the test build with the fault seam
    std::string cwd = {};            // directory to start in, relative to the case; empty: the case
    std::vector<std::string> env = {}; // more NAME=value entries
    int timeoutSeconds = 120;
    bool asNobody = false;             // natively: as the user 65534 (setpriv), whom permissions stop
    std::function<void(const std::string&)> onOutput = {};  // the output so far, whenever more came
};

constexpr std::int64_t kTime = 1600000000;  // a plain last-write time, 2020-09-13 UTC

// A file of a tree that a case makes; a rel that ends in "/" is a directory.
struct File {
    std::string rel;  // below the base it is made in
    std::string content = {};
    std::int64_t time = kTime;  // last write, seconds since 1970-01-01 UTC
    long nanoseconds = 0;
    bool readOnly = false;
};

std::vector<Build> Builds();
std::string BuildName(const ::testing::TestParamInfo<Build>& info);

// One test's directory, files and runs, on the build that TheBuild names.
class CaseBase : public ::testing::Test {
protected:
    void SetUp() override;
    // A failed test shows what its runs wrote to standard error.
    void TearDown() override;
    virtual const Build& TheBuild() const = 0;
    bool Wine() const { return TheBuild().wine; }

    // Paths of a case-relative name ("src/a.bak"): on the host, and as the
    // program sees it on drive t: ("t:\<case>\src\a.bak").
    std::string Host(const std::string& rel = "") const;
    std::string Drive(const std::string& rel = "", char letter = 't') const;

    void Mkdir(const std::string& rel) const;
    // The files below base (made as far as they need; base itself only
    // when a file is in it).
    void Make(const std::string& base, const std::vector<File>& files) const;
    // Gives everything below rel to the user 65534, for runs asNobody.
    void GiveToNobody(const std::string& rel) const;
    void Write(const std::string& rel, const std::string& content) const;
    void WriteSized(const std::string& rel, std::uint64_t size) const;  // sparse
    std::string Read(const std::string& rel) const;
    bool Exists(const std::string& rel) const;
    // Last-write time, as seconds (and nanoseconds) since 1970-01-01 UTC.
    void SetTime(const std::string& rel, std::int64_t seconds, long nanoseconds = 0) const;
    // Every file and directory under rel, sorted, as "dir/" and "dir/file".
    std::vector<std::string> Tree(const std::string& rel) const;

    RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) const;
    RunResult RunOnce(const std::vector<std::string>& args, const RunOptions& options) const;

    std::string caseName;  // the case's directory name

private:
    mutable std::mutex errorsLock;   // runs may come from several threads
    mutable std::string errorsSeen;  // what the runs wrote to standard error, as far as it is shown
};

// A test run once on each build (KELVOR_E2E_SUITE).
class Case : public CaseBase, public ::testing::WithParamInterface<Build> {
protected:
    const Build& TheBuild() const override { return GetParam(); }
};

// Lines of text, for comparing output as a list.
std::vector<std::string> Lines(const std::string& text);
// Lists of lines, one after another.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts);

// The two transfer lines of one file, from and to as the program names them.
std::vector<std::string> Transferred(const std::string& from, const std::string& to);
// The same for a file below the source root and one below the destination
// root, written {S} and {D} in the lines until the case puts its roots in.
std::vector<std::string> Moved(const std::string& from, const std::string& to);
// The summary line: "Out of 6 files (0K), 2 files with 5 bytes were moved."
std::string Summary(std::size_t visited, std::size_t done, const std::string& bytes, const char* verb);

// The output holds exactly these lines, in this order, on both builds:
// natively a directory is listed in the order of its upper-cased names,
// and Wine sorts a directory's names, case folded, before it lists them,
// which for the names of these tests is the same order.
// An expected line "*" stands for any one line (a platform's own text).
void ExpectLines(const std::string& out, const std::vector<std::string>& expected);

}  // namespace e2e

#define KELVOR_E2E_SUITE(suite) \
    INSTANTIATE_TEST_SUITE_P(Builds, suite, ::testing::ValuesIn(::e2e::Builds()), ::e2e::BuildName)

// The end-to-end harness: real trees in real directories, the real programs.
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

// Gives each test its own directory under KELVOR_E2E_ROOT, fills it with real files, runs the real
// program there as a child process and hands back its status, output and errors. SetUp must come
// first, since it sets the caseName on which the paths of Host and Drive rest. Host names a place
// as the test sees it and Drive the same place as the program does, through the drive mapping
// RunOnce puts in the environment. Run wraps RunOnce and gathers what came on standard error under
// a lock, for TearDown to print if the test failed.
extern char** environ;

namespace e2e {
namespace {

// Serves as user id and group id alike, so that files given away by GiveToNobody belong to the
// user an asNobody run switches to.
constexpr uid_t kNobody = 65534;
constexpr std::size_t kMostErrorsShown = 1 << 16;  // of a test's runs' standard error

std::string Sanitize(std::string name) {
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

std::string ToBackslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Works from lstat, so a link is unlinked itself and what it points to stays. A path that does not
// exist is no error.
void RemoveTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0755);
        if (DIR* d = ::opendir(path.c_str())) {
            while (struct dirent* e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                RemoveTree(path + "/" + e->d_name);
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Appends paths relative to base, each directory with a slash at its end and ahead of its
// contents. A link is listed by name and not entered; a directory that cannot be opened adds
// nothing below its own name.
void CollectTree(const std::string& base, const std::string& rel, std::vector<std::string>* out) {
    DIR* d = ::opendir((base + "/" + rel).c_str());
    if (d == nullptr) return;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string child = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        struct stat st;
        if (::lstat((base + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out->push_back(child + "/");
            CollectTree(base, child, out);
        } else {
            out->push_back(child);
        }
    }
    ::closedir(d);
}

// One read of a pipe into sink; open turns false at its end.
void ReadSome(int fd, std::string* sink, bool* open) {
    char buffer[65536];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) sink->append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || (errno != EINTR)) *open = false;
}

}  // namespace

std::vector<Build> Builds() {
    std::vector<Build> builds = {{"native", false}};
    if (KELVOR_E2E_WINE) builds.push_back({"wine", true});
    return builds;
}

std::string BuildName(const ::testing::TestParamInfo<Build>& info) { return info.param.name; }

// A newline at the very end starts no further line, so "a\n" gives one line and "" none; empty
// lines in between are kept.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<std::string> Transferred(const std::string& from, const std::string& to) {
    return {from + " --> ", "        --> " + to};
}

// The braces are literal text: ExpectLines replaces nothing, so the output compared must name its
// two roots the same way.
std::vector<std::string> Moved(const std::string& from, const std::string& to) {
    return Transferred("{S}\\" + from, "{D}\\" + to);
}

// The visited size is fixed at 0K, so this fits only runs whose total the program prints that way;
// bytes is put in as given.
std::string Summary(std::size_t visited, std::size_t done, const std::string& bytes, const char* verb) {
    return "Out of " + std::to_string(visited) + " files (0K), " + std::to_string(done) + " files with " + bytes +
           " were " + verb + ".";
}

// A "*" stands for exactly one line of any content, never for none or several: {"a", "*"} accepts
// "a\nb\n" but not "a\n".
void ExpectLines(const std::string& out, const std::vector<std::string>& expected) {
    std::vector<std::string> lines = Lines(out);
    bool same = lines.size() == expected.size();
    for (std::size_t i = 0; same && i < lines.size(); ++i) same = expected[i] == "*" || expected[i] == lines[i];
    EXPECT_TRUE(same) << "expected:\n" << ::testing::PrintToString(expected) << "\noutput was:\n" << out;
}

void CaseBase::SetUp() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The suite name must begin with the seven characters of "Builds/". Suite "Builds/Aliasing"
    // with test "Moves/native" gives "Aliasing_Moves_native", so two builds of one test do not
    // share a directory.
    caseName = Sanitize(std::string(info->test_suite_name()).substr(std::string("Builds/").size()) + "_" +
                        info->name());
    // Clears what an earlier run left, as TearDown keeps the tree. caseName must be set by now:
    // with it empty, Host() is the root shared by all tests, and that would be removed.
    RemoveTree(Host());
    ASSERT_EQ(::mkdir(Host().c_str(), 0755), 0) << Host() << ": " << std::strerror(errno);
    if (Wine()) {
        ASSERT_EQ(::access(KELVOR_WIN_EXE, X_OK), 0)
            << "the Windows build is missing: " << KELVOR_WIN_EXE << " (build it, or configure with -DKELVOR_E2E_WINE=OFF)";
    }
}

std::string CaseBase::Host(const std::string& rel) const {
    std::string path = std::string(KELVOR_E2E_ROOT) + "/" + caseName;
    return rel.empty() ? path : path + "/" + rel;
}

// RunOnce maps only the letter t by itself; a test that uses another letter has to pass its own
// KELVOR_DRIVES in the options.
std::string CaseBase::Drive(const std::string& rel, char letter) const {
    std::string path = std::string(1, letter) + ":\\" + caseName;
    return rel.empty() ? path : path + "\\" + ToBackslashes(rel);
}

// Makes "a", then "a/b" for "a/b". The result of mkdir is not looked at, so parts that exist
// already are fine.
void CaseBase::Mkdir(const std::string& rel) const {
    std::string path = Host();
    std::istringstream parts(rel);
    std::string part;
    while (std::getline(parts, part, '/')) {
        path += "/" + part;
        ::mkdir(path.c_str(), 0755);
    }
}

void CaseBase::Make(const std::string& base, const std::vector<File>& files) const {
    for (const File& f : files) {
        std::string rel = base + "/" + f.rel;
        // A trailing slash asks for a directory; its time and readOnly are not applied. An empty
        // f.rel gives "base/", hence base itself.
        if (rel.back() == '/') {
            Mkdir(rel.substr(0, rel.size() - 1));
            continue;
        }
        Write(rel, f.content);
        SetTime(rel, f.time, f.nanoseconds);
        // Comes last, because Write has to open the file for writing first.
        if (f.readOnly) ::chmod(Host(rel).c_str(), 0444);
    }
}

// Needs the right to change owners, normally root's. A failed ASSERT leaves only this function;
// the test itself goes on, marked as failed.
void CaseBase::GiveToNobody(const std::string& rel) const {
    std::string base = Host(rel);
    ASSERT_EQ(::lchown(base.c_str(), kNobody, kNobody), 0) << base;
    for (const std::string& entry : Tree(rel)) {
        std::string path = base + "/" + entry;
        if (path.back() == '/') path.pop_back();
        ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
    }
}

void CaseBase::Write(const std::string& rel, const std::string& content) const {
    std::size_t slash = rel.find_last_of('/');
    if (slash != std::string::npos) Mkdir(rel.substr(0, slash));
    std::ofstream out(Host(rel), std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << "cannot write " << Host(rel);
}

void CaseBase::WriteSized(const std::string& rel, std::uint64_t size) const {
    Write(rel, "");
    // Extending by truncate writes no data, so even a file of several gigabytes takes next to no
    // disk space where sparse files are supported; it reads as zeros.
    ASSERT_EQ(::truncate(Host(rel).c_str(), static_cast<off_t>(size)), 0);
}

// A file that is missing or cannot be opened reads as "", just like an empty one; Exists tells
// them apart.
std::string CaseBase::Read(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A link whose target is gone still exists here.
bool CaseBase::Exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(Host(rel).c_str(), &st) == 0;
}

void CaseBase::SetTime(const std::string& rel, std::int64_t seconds, long nanoseconds) const {
    struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Host(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> CaseBase::Tree(const std::string& rel) const {
    std::vector<std::string> out;
    CollectTree(Host(rel), "", &out);
    // Directory order varies between file systems, so the list is sorted by bytes: "a.txt" comes
    // before "a/", since '.' is 0x2E and '/' 0x2F.
    std::sort(out.begin(), out.end());
    return out;
}

// Wine at times fails to start a program when the machine is loaded: it
// ends with status 1 before the program prints a line, which the program
// itself never does (every way it ends with 1 says why).  Such a start is
// tried again; nothing of the program has run.
//
// The program writes nothing to standard error (everything it says goes
// to standard output), so natively whatever comes there is a fault: a
// sanitizer's report, say, which would otherwise show only as a status.
RunResult CaseBase::Run(const std::vector<std::string>& args, const RunOptions& options) const {
    RunResult r = RunOnce(args, options);
    // At most three starts in all, and the last result stands. Natively nothing is retried.
    for (int again = 0; again < 2 && Wine() && r.status == 1 && r.out.empty(); ++again) r = RunOnce(args, options);
    if (!r.err.empty()) {
        std::string run;
        for (const std::string& a : args) run += " " + a;
        if (!Wine()) ADD_FAILURE() << "standard error of kelvor" << run << ":\n" << r.err;
        std::lock_guard<std::mutex> guard(errorsLock);
        // The limit is checked before appending, so the last report goes in whole and the text may
        // end up longer than the limit.
        if (errorsSeen.size() < kMostErrorsShown) errorsSeen += "standard error of kelvor" + run + ":\n" + r.err + "\n";
    }
    return r;
}

void CaseBase::TearDown() {
    std::lock_guard<std::mutex> guard(errorsLock);
    if (HasFailure() && !errorsSeen.empty()) std::printf("%s", errorsSeen.c_str());
}

RunResult CaseBase::RunOnce(const std::vector<std::string>& args, const RunOptions& options) const {
    // Any non-empty text, "None=0" included, selects the seam program.
    bool seam = !options.faults.empty();
    std::vector<std::string> argv;
    // Without root the switch is impossible, so asNobody is then ignored and the program runs as
    // the current user. Clearing the groups keeps root's supplementary groups from granting
    // access.
    if (options.asNobody && !Wine() && ::geteuid() == 0)
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                "--clear-groups"};
    if (Wine()) {
        argv.push_back(KELVOR_WINE);
        argv.push_back(seam ? KELVOR_WIN_SEAM_EXE : KELVOR_WIN_EXE);
    } else {
        argv.push_back(seam ? KELVOR_NATIVE_SEAM_EXE : KELVOR_NATIVE_EXE);
    }
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // Settings from the developer's own shell must not change a run; tests pass theirs through
        // options.env, added last.
        if (entry.rfind("KELVOR_", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0) continue;
        env.push_back(entry);
    }
    std::string root = KELVOR_E2E_ROOT;
    bool drivesGiven = std::any_of(options.env.begin(), options.env.end(),
                                   [](const std::string& e) { return e.rfind("KELVOR_DRIVES=", 0) == 0; });
    // Left out when the test gives its own, as two entries of one name would leave it open which
    // one counts.
    if (!drivesGiven) env.push_back("KELVOR_DRIVES=t=" + root);
    if (Wine()) {
        env.push_back(std::string("WINEPREFIX=") + KELVOR_WINEPREFIX);
        env.push_back("WINEDEBUG=-all");
        env.push_back("WINEDLLOVERRIDES=mscoree=;mshtml=");
    }
    if (seam) env.push_back("KELVOR_FAULTS=" + options.faults);
    env.insert(env.end(), options.env.begin(), options.env.end());

    // These point into the strings of argv and env, which must not change from here on. Everything
    // is built before the fork, because the child of a threaded process may do little more than
    // plain system calls before execve.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string cwd = options.cwd.empty() ? Host() : Host(options.cwd);

    int in[2], out[2], err[2];
    // Close-on-exec, so that a program started by another thread at the
    // same time holds no end of these pipes open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return {-1, "pipe failed", ""};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);  // apart from the output: Wine's own notes, or a sanitizer's report
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        // Status 126 means the working directory could not be entered, 127 that the program could
        // not be started. _exit keeps the child from flushing the test's own buffered output a
        // second time.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    // Written in one go before any output is read, so it has to fit the pipe's buffer. With
    // SIGPIPE ignored, a program that has already ended makes the write fail instead of killing
    // the tests.
    if (!options.input.empty()) {
        ssize_t ignored = ::write(in[1], options.input.data(), options.input.size());
        (void)ignored;
    }
    ::close(in[1]);

    // Output is read until the program has ended; a wine server started on
    // the way may hold the pipes open, so their end is not waited for.
    std::string output, errors;
    bool outOpen = true, errOpen = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    bool killed = false, exited = false;
    int status = 0;
    while ((outOpen || errOpen) && !exited) {
        // poll skips an entry whose descriptor is -1, so a pipe that has ended no longer wakes the
        // loop.
        struct pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        // The wait is cut at 100 ms so that the program's end and the deadline are noticed even
        // when nothing is printed.
        if (::poll(p, 2, 100) > 0) {
            if (p[0].revents != 0) {
                ReadSome(out[0], &output, &outOpen);
                // Receives all output so far, not just the new part, with "\r\n" still
                // unconverted.
                if (options.onOutput) options.onOutput(output);
            }
            if (p[1].revents != 0) ReadSome(err[0], &errors, &errOpen);
        }
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!exited && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The killed child has been waited for already, so exited is set too and the wait
            // after the loop is skipped.
            killed = exited = true;
        }
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    while (outOpen) ReadSome(out[0], &output, &outOpen);
    while (errOpen) ReadSome(err[0], &errors, &errOpen);
    ::close(out[0]);
    ::close(err[0]);
    // Reached when both pipes ended before the program was seen to end.
    if (!exited) ::waitpid(pid, &status, 0);
    std::string normalized;
    // Only a '\r' directly before '\n' is dropped: "a\r\r\n" becomes "a\r\n".
    for (std::size_t i = 0; i < output.size(); ++i)
        if (!(output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n')) normalized.push_back(output[i]);
    // A timeout or death by a signal gives -1, which no exit status can equal.
    return {killed || !WIFEXITED(status) ? -1 : WEXITSTATUS(status), normalized, errors};
}

}  // namespace e2e

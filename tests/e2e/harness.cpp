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
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace e2e {
namespace {

constexpr uid_t kNobody = 65534;

std::string Sanitize(std::string name) {
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

std::string ToBackslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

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

std::string ReadAll(int fd, std::string* sink, bool* open) {
    char buffer[65536];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) sink->append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || (errno != EINTR)) *open = false;
    return *sink;
}

}  // namespace

std::vector<Build> Builds() {
    std::vector<Build> builds = {{"native", false}};
    if (KELVOR_E2E_WINE) builds.push_back({"wine", true});
    return builds;
}

std::string BuildName(const ::testing::TestParamInfo<Build>& info) { return info.param.name; }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void ExpectLines(const Build& build, const std::string& out, std::vector<std::string> expected) {
    std::vector<std::string> lines = Lines(out);
    if (!build.wine) {
        bool same = lines.size() == expected.size();
        for (std::size_t i = 0; same && i < lines.size(); ++i) same = expected[i] == "*" || expected[i] == lines[i];
        EXPECT_TRUE(same) << "expected:\n" << ::testing::PrintToString(expected) << "\noutput was:\n" << out;
        return;
    }
    std::size_t any = 0;
    std::vector<std::string> missing;
    for (const std::string& line : expected) {
        if (line == "*") {
            ++any;
            continue;
        }
        auto at = std::find(lines.begin(), lines.end(), line);
        if (at == lines.end()) missing.push_back(line);
        else lines.erase(at);
    }
    EXPECT_TRUE(missing.empty() && lines.size() == any)
        << "missing lines:\n" << ::testing::PrintToString(missing) << "\nunexpected lines:\n"
        << ::testing::PrintToString(lines) << "\noutput was:\n" << out;
}

void CaseBase::SetUp() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    caseName = Sanitize(std::string(info->test_suite_name()).substr(std::string("Builds/").size()) + "_" +
                        info->name());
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

std::string CaseBase::Drive(const std::string& rel, char letter) const {
    std::string path = std::string(1, letter) + ":\\" + caseName;
    return rel.empty() ? path : path + "\\" + ToBackslashes(rel);
}

void CaseBase::Mkdir(const std::string& rel) const {
    std::string path = Host();
    std::istringstream parts(rel);
    std::string part;
    while (std::getline(parts, part, '/')) {
        path += "/" + part;
        ::mkdir(path.c_str(), 0755);
    }
}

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
    ASSERT_EQ(::truncate(Host(rel).c_str(), static_cast<off_t>(size)), 0);
}

std::string CaseBase::Read(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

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
    std::sort(out.begin(), out.end());
    return out;
}

// Wine at times fails to start a program when the machine is loaded: it
// ends with status 1 before the program prints a line, which the program
// itself never does (every way it ends with 1 says why).  Such a start is
// tried again; nothing of the program has run.
RunResult CaseBase::Run(const std::vector<std::string>& args, const RunOptions& options) const {
    RunResult r = RunOnce(args, options);
    for (int again = 0; again < 2 && Wine() && r.status == 1 && r.out.empty(); ++again) r = RunOnce(args, options);
    return r;
}

RunResult CaseBase::RunOnce(const std::vector<std::string>& args, const RunOptions& options) const {
    bool seam = !options.faults.empty();
    std::vector<std::string> argv;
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
        if (entry.rfind("KELVOR_", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0) continue;
        env.push_back(entry);
    }
    std::string root = KELVOR_E2E_ROOT;
    bool drivesGiven = std::any_of(options.env.begin(), options.env.end(),
                                   [](const std::string& e) { return e.rfind("KELVOR_DRIVES=", 0) == 0; });
    if (!drivesGiven) env.push_back("KELVOR_DRIVES=t=" + root);
    if (Wine()) {
        env.push_back(std::string("WINEPREFIX=") + KELVOR_WINEPREFIX);
        env.push_back("WINEDEBUG=-all");
        env.push_back("WINEDLLOVERRIDES=mscoree=;mshtml=");
    }
    if (seam) env.push_back("KELVOR_FAULTS=" + options.faults);
    env.insert(env.end(), options.env.begin(), options.env.end());

    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string cwd = options.cwd.empty() ? Host() : Host(options.cwd);

    int in[2], out[2];
    // Close-on-exec, so that a program started by another thread at the
    // same time holds no end of these pipes open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);  // Wine's own chatter stays out of the output
        ::close(in[0]); ::close(in[1]); ::close(out[0]); ::close(out[1]);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::signal(SIGPIPE, SIG_IGN);
    if (!options.input.empty()) {
        ssize_t ignored = ::write(in[1], options.input.data(), options.input.size());
        (void)ignored;
    }
    ::close(in[1]);

    // Output is read until the program has ended; a wine server started on
    // the way may hold the pipe open, so its end is not waited for.
    std::string output;
    bool open = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    bool killed = false, exited = false;
    int status = 0;
    while (open && !exited) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            ReadAll(out[0], &output, &open);
            if (options.onOutput) options.onOutput(output);
        }
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!exited && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            killed = exited = true;
        }
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    while (open) ReadAll(out[0], &output, &open);
    ::close(out[0]);
    if (!exited) ::waitpid(pid, &status, 0);
    std::string normalized;
    for (std::size_t i = 0; i < output.size(); ++i)
        if (!(output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n')) normalized.push_back(output[i]);
    if (killed || !WIFEXITED(status)) return {-1, normalized};
    return {WEXITSTATUS(status), normalized};
}

}  // namespace e2e

// The fault sweep: for a handful of moves and copies, each call of the
// program's back-end (the platform calls and, natively, every system call
// of its table) is failed at each of its uses in turn, once and from then
// on, and every write is also cut short once.  Standard input is empty, so
// every question is answered n.  After every trial nothing may be lost:
// every file is complete at one end at least, no destination name holds
// bytes that neither a source nor the destination had, the status is 0, 2
// or 4, and 4 (with its last line) whenever the run reached its end with a
// file left where it was, and a source still in place although its
// transfer lines were printed has an error report naming it.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "harness.h"

namespace {

using e2e::File;
using e2e::kTime;
using e2e::RunOptions;

struct SweepScenario {
    const char* name;
    std::vector<File> source;
    std::vector<File> dest;  // there before the run
    std::vector<std::string> switches;
};

// Where a source lands: "Backup of " is dropped from longer names.
std::string Landing(const std::string& rel) {
    std::size_t slash = rel.find_last_of('/');
    std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
    std::string name = rel.substr(dir.size());
    if (name.size() > 11 && name.compare(0, 10, "Backup of ") == 0) name = name.substr(10);
    return dir + name;
}

std::vector<SweepScenario> Scenarios() {
    std::vector<File> many;
    for (int d = 0; d < 6; ++d)
        for (int f = 0; f < 2; ++f) {
            std::string rel = std::string("d").append(std::to_string(d)).append("/f").append(std::to_string(f));
            many.push_back({rel.append(".txt"), std::string(100 + 37 * d + f, static_cast<char>('a' + d))});
        }
    return {
        {"ManyFilesInSixDirectories", many, {}, {}},
        {"AFewFiles", {{"a.txt", "alpha"}, {"b.txt", std::string(70000, 'b')}, {"sub/c.txt", "gamma"}}, {}, {}},
        {"TwoSourcesOneName", {{"Backup of k.doc", "first"}, {"k.doc", "second!"}, {"z.txt", "zz"}}, {}, {}},
        {"ExistingDestinationsReplaced",
         {{"a.txt", "new a", kTime + 100}, {"sub/b.txt", "new b", kTime + 100}},
         {{"a.txt", "old a"}, {"sub/b.txt", "old b"}},
         {}},
        {"ReadOnlySources", {{"r.txt", "read only", kTime, 0, true}, {"w.txt", "writable"}}, {}, {}},
        {"ReadOnlySourcesWithR", {{"r.txt", "read only", kTime, 0, true}, {"w.txt", "writable"}}, {}, {"/r"}},
        {"CopyRun", {{"a.txt", "new a", kTime + 100}, {"b.txt", "bee"}}, {{"a.txt", "old a"}}, {"/c"}},
    };
}

// How many temporary files a trial may leave at the destination: none,
// unless its fault stops their removal, and then one for each copy, one
// for each destination file replaced (set aside under such a name before
// it goes) and one for each destination directory (the probe of what its
// file system does).  Natively they are removed by unlinkat, named copies
// (where no unnamed file can be made) through their directory, which
// openat and dup reach; the Windows build leaves none.
int MayLeave(const SweepScenario& s, const std::string& faults) {
    const std::string fault = faults.substr(faults.rfind(';') + 1);
    const std::string call = fault.substr(0, fault.find('='));
    const bool named = faults.find("O_TMPFILE=EOPNOTSUPP") != std::string::npos;
    if (call != "unlinkat" && !(named && (call == "openat" || call == "dup"))) return 0;
    std::set<std::string> directories = {""};
    for (const File& f : s.source) directories.insert(f.rel.substr(0, f.rel.find_last_of('/') + 1));
    return static_cast<int>(s.source.size() + s.dest.size() + directories.size());
}

// The seam's actions change the world rather than fail a call.
bool IsAction(const std::string& name) {
    return name == "None" || name.ends_with("AfterCopy") || name.ends_with("BeforeCopy") ||
           name.ends_with("BeforeDelete");
}

struct Outcome {
    int lost = 0;             // files complete at neither end
    int wrong = 0;            // destination names with bytes nobody had
    int missingReports = 0;   // sources left after their transfer lines, unreported
    int badStatus = 0;
    int leftovers = 0;        // temporary files left at the destination
    int beyondBound = 0;      // trials that left more of them than MayLeave allows
    std::vector<std::string> notes;
};

class FaultSweep : public e2e::Case {
public:
    // The names of calls to fail, with how often a clean run uses them.
    std::map<std::string, long> Counts(const SweepScenario& s, const std::string& dir, const std::string& base) const {
        std::map<std::string, long> counts;
        Build(s, dir);
        std::string file = Host(dir + "/counts.txt");
        std::string named = Wine() ? Drive(dir + "/counts.txt") : file;
        auto r = Run(Args(s, dir), RunOptions{.faults = base.empty() ? "None=0" : base,
                                              .env = {"KELVOR_FAULT_COUNTS=" + named}});
        // Two sources of one name leave one behind even so.
        EXPECT_TRUE(r.status == 0 || (r.status == 4 && s.name == std::string("TwoSourcesOneName"))) << s.name << "\n"
                                                                                                   << r.out;
        std::ifstream in(file);
        std::string name;
        long uses = 0;
        while (in >> name >> uses)
            if (!IsAction(name) && base.find(name + "=") != 0) counts[name] = uses;
        return counts;
    }

    std::vector<std::string> Args(const SweepScenario& s, const std::string& dir) const {
        std::vector<std::string> args = {Drive(dir + "/src"), "*.*", Drive(dir + "/dst")};
        args.insert(args.end(), s.switches.begin(), s.switches.end());
        return args;
    }

    void Build(const SweepScenario& s, const std::string& dir) const {
        for (const char* end : {"/src", "/dst"}) Mkdir(dir + end);
        Make(dir + "/src", s.source);
        Make(dir + "/dst", s.dest);
    }

    // The fault specifications of one call used uses times.
    std::vector<std::string> Trials(const std::string& name, long uses) const {
        bool system = !Wine() && (std::islower(static_cast<unsigned char>(name[0])) || name == "O_TMPFILE");
        std::vector<std::string> codes = {system ? "EIO" : "1117"};
        static const std::set<std::string> kWrites = {"write", "copy_file_range", "fdatasync", "fsync", "syncfs",
                                                      "ftruncate", "CopyToHeld", "PublishCopies", "WriteFile",
                                                      "FlushFileBuffers", "MoveFileExW", "renameat2",
                                                      "linkat", "openat", "mkdirat", "CreateDirectoryA",
                                                      "CreateDirectoryExA", "CreateDirectoryExW"};
        if (kWrites.count(name) != 0) codes.push_back(system ? "ENOSPC" : "112");
        std::vector<long> at;
        const long kMostUses = 10;
        for (long i = 0; i < std::min(uses, kMostUses); ++i)
            at.push_back(uses <= kMostUses ? i : i * (uses - 1) / (kMostUses - 1));
        std::vector<std::string> trials;
        for (long skip : at) {
            for (const std::string& code : codes) {
                trials.push_back(name + "=" + code + "@" + std::to_string(skip) + "*1");
                trials.push_back(name + "=" + code + "@" + std::to_string(skip) + "*0");
            }
            if (name == "write" || name == "copy_file_range")
                trials.push_back(name + "=SHORT@" + std::to_string(skip) + "*1");
        }
        return trials;
    }

    static std::string Slashed(std::string path) {
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    }

    Outcome Trial(const SweepScenario& s, const std::string& dir, const std::string& faults) const {
        Outcome o;
        Build(s, dir);
        auto r = Run(Args(s, dir), RunOptions{.faults = faults, .timeoutSeconds = 60});
        if (r.status != 0 && r.status != 2 && r.status != 4) {
            ++o.badStatus;
            o.notes.push_back("[status] " + faults + ": status " + std::to_string(r.status) + "\n" + r.out);
        }
        if ((r.status == 4) != (r.out.find("\nNot transferred: ") != std::string::npos)) {
            ++o.badStatus;
            o.notes.push_back("[status] " + faults + ": status 4 without its last line, or the line without it\n" +
                              r.out);
        }
        bool copyRun = std::find(s.switches.begin(), s.switches.end(), "/c") != s.switches.end();
        bool anyLeft = false;
        std::map<std::string, std::set<std::string>> allowed;  // destination name -> contents it may hold
        for (const File& f : s.dest) allowed[f.rel].insert(f.content);
        for (const File& f : s.source) allowed[Landing(f.rel)].insert(f.content);
        for (const File& f : s.source) {
            std::string src = dir + "/src/" + f.rel, dst = dir + "/dst/" + Landing(f.rel);
            bool atSource = Exists(src) && Read(src) == f.content;
            bool atDest = Exists(dst) && Read(dst) == f.content;
            if (!atSource && !atDest) {
                ++o.lost;
                o.notes.push_back("[lost] " + faults + ": lost " + f.rel + "\n" + r.out);
            }
            std::string named = Drive(dir + "/src") + "\\" + Slashed(f.rel);
            bool printed = r.out.find(named + " --> \n") != std::string::npos;
            bool stays = f.readOnly && std::find(s.switches.begin(), s.switches.end(), "/r") == s.switches.end();
            // Left where it was: a move's source in place, a copy that did not arrive.
            anyLeft = anyLeft || (copyRun ? !atDest : Exists(src) && !stays);
            // A stop at the question of a report about this file keeps it.
            std::string destNamed = Drive(dir + "/dst") + "\\" + Slashed(Landing(f.rel));
            bool reported = r.out.find("E011: Problem deleting source file " + named) != std::string::npos ||
                            r.out.find("E015: Unable to reset file attributes to normal at source for file " +
                                       named) != std::string::npos ||
                            r.out.find("E013: Unable to reset file attributes to normal at target for file " +
                                       destNamed) != std::string::npos ||
                            r.out.find("E005: File copy failed for " + destNamed + ".") != std::string::npos;
            if (printed && Exists(src) && !stays && !copyRun && !reported) {
                ++o.missingReports;
                o.notes.push_back("[unreported] " + faults + ": " + f.rel + " stayed unreported\n" + r.out);
            }
        }
        if (anyLeft && r.status != 2 && r.status != 4) {
            ++o.badStatus;
            o.notes.push_back("[status] " + faults + ": a file stayed, status " + std::to_string(r.status) + "\n" +
                              r.out);
        }
        for (const std::string& rel : Tree(dir + "/dst")) {
            if (rel.back() == '/') continue;
            // A temporary name is no destination name: what a failed
            // unlink leaves there (the file a copy replaced) is a leftover.
            if (rel.find(".kelvor-") != std::string::npos) {
                ++o.leftovers;
                continue;
            }
            auto it = allowed.find(rel);
            if (it == allowed.end() || it->second.count(Read(dir + "/dst/" + rel)) == 0) {
                ++o.wrong;
                o.notes.push_back("[wrong] " + faults + ": wrong " + rel + "\n" + r.out);
            }
        }
        if (o.leftovers > MayLeave(s, faults)) {
            ++o.beyondBound;
            o.notes.push_back("[leftovers] " + faults + ": " + std::to_string(o.leftovers) + " temporary files left, " +
                              std::to_string(MayLeave(s, faults)) + " allowed\n" + r.out);
        }
        return o;
    }
};

// Every trial runs with base (";"-joined) in force as well.
void Sweep(const FaultSweep& sweep, const std::string& base, const char* label) {
    struct Job {
        const SweepScenario* scenario;
        std::string faults;
    };
    std::vector<SweepScenario> scenarios = Scenarios();
    std::vector<Job> jobs;
    std::map<std::string, int> trialsPerCall;
    for (const SweepScenario& s : scenarios) {
        for (const auto& [name, uses] : sweep.Counts(s, std::string("clean-") + s.name, base)) {
            for (const std::string& t : sweep.Trials(name, uses)) jobs.push_back({&s, base.empty() ? t : base + ";" + t});
            trialsPerCall[name] += static_cast<int>(sweep.Trials(name, uses).size());
        }
    }
    ASSERT_GT(jobs.size(), 100u);
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    Outcome total;
    std::map<std::string, int> kinds;
    auto work = [&] {
        for (std::size_t i; (i = next++) < jobs.size();) {
            Outcome o =
                sweep.Trial(*jobs[i].scenario, std::string(label).append(std::to_string(i)), jobs[i].faults);
            std::lock_guard<std::mutex> guard(lock);
            total.lost += o.lost;
            total.wrong += o.wrong;
            total.missingReports += o.missingReports;
            total.badStatus += o.badStatus;
            total.leftovers += o.leftovers;
            total.beyondBound += o.beyondBound;
            // The first few of each kind of fault, with the output that shows it.
            for (std::string& n : o.notes)
                if (++kinds[n.substr(0, n.find(' '))] <= 3)
                    total.notes.push_back(std::string(jobs[i].scenario->name).append(": ").append(n));
        }
    };
    unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();

    std::ostringstream covered;
    for (const auto& [name, trials] : trialsPerCall) covered << " " << name << "(" << trials << ")";
    std::string name = sweep.GetParam().name + (base.empty() ? "" : ", " + base);
    std::printf("fault sweep (%s): calls covered:%s\n", name.c_str(), covered.str().c_str());
    std::printf("fault sweep (%s): %zu trials, %d files lost, %d wrong, %d reports missing, %d bad statuses, "
                "%d temporary files left (%d trials beyond the bound)\n",
                name.c_str(), jobs.size(), total.lost, total.wrong, total.missingReports, total.badStatus,
                total.leftovers, total.beyondBound);
    std::string notes;
    for (const std::string& n : total.notes) notes += n + "\n----\n";
    EXPECT_EQ(total.lost, 0) << notes;
    EXPECT_EQ(total.wrong, 0) << notes;
    EXPECT_EQ(total.missingReports, 0) << notes;
    EXPECT_EQ(total.badStatus, 0) << notes;
    EXPECT_EQ(total.beyondBound, 0) << notes;
}

TEST_P(FaultSweep, EveryCallFailedAtEveryUseLosesNothing) { Sweep(*this, "", "t"); }

// The same where no unnamed file can be made (FAT, exFAT): every copy is
// a named temporary file, locked, renamed into place.
TEST_P(FaultSweep, WithNamedTemporaryFilesEveryCallFailedAtEveryUseLosesNothing) {
    if (Wine()) GTEST_SKIP() << "unnamed files are the POSIX build's";
    Sweep(*this, "O_TMPFILE=EOPNOTSUPP", "n");
}

KELVOR_E2E_SUITE(FaultSweep);

}  // namespace

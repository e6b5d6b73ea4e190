// What this run has itself written at its destinations.  A later file of
// the same run never replaces one of them: two sources that land on one
// name ("Backup of x" beside "x", or "A.txt" beside "a.txt" where the
// destination folds letter case) would otherwise leave only the second.
//
// All files of one source directory land in one destination directory, so
// the record is kept per source directory, for the directories on the
// walk's current path only: memory grows with the walk's depth and the
// size of a directory, as the listing does, never with the run.  Whether
// names fold is asked of each destination directory (ext4 and f2fs fold
// per directory), and only once the answer matters: when a name is first
// written there, or when a subdirectory's name repeats an earlier one's
// but for case; a re-run that writes nothing asks nothing.  Where they
// fold, a source directory whose name is a case variant of a sibling
// walked earlier ("sub" after "Sub") lands in that sibling's destination,
// whose record is gone by then: in such a directory no file that exists
// at the destination is replaced at all, and the batch is finished on the
// way in, so that the earlier variant's copies exist.
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "run/run.h"
#include "text/ascii_case.h"
#include "transfer/transfer.h"
#include "transfer/transfer_steps.h"

namespace {

struct Level {
    std::string dir;                  // the source directory, relative: "" or "sub\deep"
    bool foldsKnown;                  // its destination directory has been asked:
    bool folds;                       //   names fold there
    std::set<std::string> written;    // destination names written from it, folded where names fold
    std::set<std::string> subdirs;    // its subdirectories' names, folded
    std::set<std::string> variants;   // those of them that repeat an earlier one but for case
    bool shadowed;                    // it or a parent is such a variant where names fold
    bool listed;                      // its destination directory's names have been read:
    std::map<std::string, std::string> spelled;  //   each as spelled there, by its folded form
    int linksHeld;                    // its destination directory can hold links (-1 not yet asked)
};

std::vector<Level> levels;

std::string Folded(const std::string& name) {
    std::string key = name;
    LowerAscii(key);
    return key;
}

// Whether names fold where the files of the source directory dir land.
bool FoldsAt(const std::string& dir) {
    std::string destination;
    if (!JoinPath(destination, runState.destRoot, dir.c_str(), false)) return true;  // too long to ask: the safe side
    return platform::NamesFoldCase(destination.c_str(), !HasModifier(ListOnly));
}

bool Folds(Level& level) {
    if (!level.foldsKnown) level.folds = FoldsAt(level.dir);
    level.foldsKnown = true;
    return level.folds;
}

std::string Key(Level& level, const std::string& name) { return Folds(level) ? Folded(name) : name; }

bool HoldsOrIs(const std::string& ancestor, std::string_view dir) {
    return ancestor.empty() || dir == ancestor ||
           (dir.size() > ancestor.size() && dir.starts_with(ancestor) && dir[ancestor.size()] == '\\');
}

// The level of dir, made when the walk has just gone down into it.
Level& LevelOf(std::string_view dir) {
    while (!levels.empty() && !HoldsOrIs(levels.back().dir, dir)) levels.pop_back();
    if (levels.empty() || levels.back().dir != dir) {
        std::size_t slash = dir.find_last_of('\\');
        std::string name(slash == std::string_view::npos ? dir : dir.substr(slash + 1));
        bool shadowed = !levels.empty() && (levels.back().shadowed ||
                                            (levels.back().variants.count(name) != 0 && Folds(levels.back())));
        // The copies still held for the earlier variant are named first, so
        // that this directory's comparisons see them.
        if (shadowed && !levels.back().shadowed) CommitBatch();
        levels.push_back({std::string(dir), false, false, {}, {}, {}, shadowed, false, {}, -1});
    }
    return levels.back();
}

// relPath's directory, within relPath's own text.
std::string_view DirectoryOf(const char* relPath) {
    std::string_view path(relPath);
    std::size_t slash = path.find_last_of('\\');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    std::size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// How the destination directory of level spells name: read once, when
// first asked; name itself where it is not there.
std::string SpellingAt(Level& level, const std::string& name) {
    if (!level.listed) {
        level.listed = true;
        std::string destination;
        std::vector<std::string> names;
        if (JoinPath(destination, runState.destRoot, level.dir.c_str(), false) &&
            platform::ListNames(destination.c_str(), &names))
            for (std::string& listed : names) level.spelled.emplace(Folded(listed), std::move(listed));
    }
    auto found = level.spelled.find(Folded(name));
    return found == level.spelled.end() ? name : found->second;
}

Level* LevelAt(const std::string& dir) {
    for (Level& level : levels)
        if (level.dir == dir) return &level;
    return nullptr;
}

}  // namespace

void StartWrittenRecord() { levels.clear(); }

void NoteEntry(const char* relPath, bool directory) {
    Level& level = LevelOf(DirectoryOf(relPath));
    if (!directory) return;
    std::string name = NameOf(relPath);
    if (!level.subdirs.insert(Folded(name)).second) level.variants.insert(name);
}

bool WrittenByThisRun(const char* relPath, const std::string& destPath) {
    // Before the first name written there, how names compare there does not matter.
    Level& level = LevelOf(DirectoryOf(relPath));
    return !level.written.empty() && level.written.count(Key(level, NameOf(destPath))) != 0;
}

std::string NameTakenAtDestination(const char* relPath, const std::string& destPath, const char* listedName) {
    if (!Folds(LevelOf(DirectoryOf(relPath)))) return {};
    const std::string rel(relPath), destName = NameOf(destPath);
    std::string dir, source = runState.sourceRoot, dest = runState.destRoot;
    for (std::size_t start = 0; start <= rel.size();) {
        std::size_t end = std::min(rel.find('\\', start), rel.size());
        const bool last = end == rel.size();
        const std::string part = rel.substr(start, end - start);
        const std::string own = last ? destName : part;
        Level* level = LevelAt(dir);
        const std::string there = level != nullptr ? SpellingAt(*level, own) : own;
        std::string entry, spelling;
        if (!JoinPath(entry, source, part.c_str(), false)) return {};
        // The source spelled as the destination spells it: its own name
        // again, where its directory folds names too.
        const std::string listed = last ? std::string(listedName) : part;
        const std::string respelled = listed.substr(0, listed.size() - own.size()) + there;
        if (there != own && (!JoinPath(spelling, source, respelled.c_str(), false) ||
                             platform::SpellingReaches(entry.c_str(), spelling.c_str()) != 1)) {
            std::string taken;
            JoinPath(taken, dest, there.c_str(), false);
            return last ? taken : taken + destPath.substr(dest.size() + there.size() + (dest.back() == '\\' ? 0 : 1));
        }
        JoinPath(dest, dest, there.c_str(), false);
        source = std::move(entry);
        dir = dir.empty() ? own : dir + "\\" + own;
        start = end + 1;
    }
    return {};
}

bool LinksHeldWhereLands(const char* relPath, const std::string& destPath) {
    Level& level = LevelOf(DirectoryOf(relPath));
    if (level.linksHeld < 0) level.linksHeld = platform::CanHoldLinks(destPath.c_str(), !HasModifier(ListOnly));
    return level.linksHeld != 0;
}

bool MayReplaceExisting(const char* relPath) { return !LevelOf(DirectoryOf(relPath)).shadowed; }

// A copy is finished after the walk has gone on, perhaps below or past
// its directory: it is noted while the walk is still in or below it (the
// only time a later file can land beside it), and the walk's path is left
// as it is.
void NoteWritten(const char* relPath, const std::string& destPath) {
    std::string_view dir = DirectoryOf(relPath);
    for (Level& level : levels)
        if (level.dir == dir) level.written.insert(Key(level, NameOf(destPath)));
}

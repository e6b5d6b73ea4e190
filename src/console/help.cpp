// The interactive help: a usage banner, then a menu of pages chosen by one
// key press, until the user quits with Q or X (status 3).  Beside it, the
// plain usage text of --help and the version line of --version, which wait
// for nothing, for scripts and for readers of a terminal's scrollback.
//
// Each page is one record: its text, the text shown after a pause inside
// it, and whether it ends with a pause.  The menu, the modifiers page and
// the usage lines are shown word for word as users and scripts have always
// seen them; the other pages say the same things in their own words.
//
// KELVOR_VERSION comes from the build, the one place the version is kept.
#include "console/console.h"

#include "errors/errors.h"
#include "platform/platform.h"

namespace {

// Drives an interactive help session from a small table of pages, and prints two one-shot texts
// for the command line. ShowHelp holds the current letter and loops: FindPage looks the letter up
// in kPages, ShowPage prints the page with its pauses, then kMenu is printed and AskLetter
// supplies the next letter. The only state is that letter; the texts and the table are constants.
// Q and X are tested before the lookup and are the loop's own way out. PrintCommandLineUsage and
// PrintVersion use neither the table nor the keyboard, and return to their caller.
struct HelpPage {
    // Compared exactly, so it has to be upper case like the rest of the table. It must be unique,
    // since FindPage stops at the first hit, and neither Q nor X, which ShowHelp takes as quit
    // before it looks for a page.
    char letter;
    // Must not be null: ShowPage passes it to a %s without a test, unlike afterPause.
    const char* text;
    const char* afterPause;  // shown after a pause inside the page, or none
    // Holds back the menu until a key is pressed, because ShowHelp prints kMenu as soon as
    // ShowPage returns.
    bool pauseAfter;
};

// Written by hand, not built from kPages: a new page needs a line here as well as a record there.
// The C page is not listed, yet typing its letter shows it again.
constexpr const char* kMenu =
    "\nEnter:\n    I for Introduction\n    S for Syntax except modifiers\n    M for switch Modifiers\n"
    "    D for design Details\n    E for motivation & Example\n    A for Author\n    Q or X to exit\n";

// KELVOR_VERSION is joined to its neighbours by literal concatenation, so the build must define it
// as a quoted string; a number or a bare word would not compile here.
constexpr const char* kUsage =
    "\nKELVOR Usage, Version " KELVOR_VERSION "\n\nShort Syntax:\n"
    "    KELVOR source_dir file_pattern destination_dir [modifiers]\n\n"
    "    KELVOR is a command-line program: run it from a command prompt\n"
    "    or terminal window.  Started directly from the desktop or from a\n"
    "    shortcut, its window would close before its output could be read.\n";

constexpr const char* kIntroduction =
    "Introduction:\n\n"
    "  KELVOR moves every file below the starting source directory whose\n"
    "  name matches the file pattern to the mirror directory under the\n"
    "  destination directory: a file in source_dir\\sub lands in\n"
    "  destination_dir\\sub.  Subdirectories are searched by default.\n"
    "  A destination subdirectory is created only when a file is about\n"
    "  to be moved into it, so no empty directories are left behind.\n";

// Each backslash the user sees is written twice. The line on escaping ends in three: the first two
// print one backslash and the third belongs to the newline.
constexpr const char* kSyntax =
    "Syntax:\n\n"
    "    KELVOR source_dir file_pattern [destination_dir] [modifiers]\n\n"
    "  source_dir = the starting directory of the search; . means the\n"
    "         current directory.  Quotes are needed only around names\n"
    "         that contain spaces, such as \"c:\\My Documents\".\n"
    "  file_pattern = the names of the files to move, with wildcards:\n"
    "         *       any sequence of characters, including none\n"
    "         ?       exactly one character\n"
    "         [SET]   one character in the set, such as [0-9a-zA-Z]\n"
    "         [!SET]  one character not in the set; [^SET] is the same\n"
    "         \\c      the character c itself, for * ? [ ] ! ^ - and \\\n"
    "         Letter case is ignored.  *.* selects every file, names\n"
    "         without a dot included.\n"
    "  destination_dir = the starting directory of the mirror, usually\n"
    "         on another drive.  Without it the matching files are only\n"
    "         listed, and nothing is moved.\n"
    "  modifiers = optional switches; see M at the menu.\n";

// Opens with two newlines because ShowPage prints it straight after WaitForKey and adds no
// separator of its own.
constexpr const char* kSyntaxExample =
    "\n\nExample of a test run, listing every .txt file on drive c:\n\n"
    "      kelvor c:\\ *.txt\n\n"
    "  Note that a space is required between the two arguments.\n";

// Covers fewer switches than kCommandLineUsage, which also describes /l, /n, /3 and /t. A change
// to a switch named in both has to be made in both texts.
constexpr const char* kModifiers =
    "modifiers = single character command line arguments that\n  modify the behavior of the multiple file move.  Each\n"
    "  modifier is proceeded with either a / or -.\n\n    /a = Add new files only; do not replace.\n"
    "    /b = last modified date must be Before this day.\n    /c = Copy files only, do not do the default move.\n"
    "    /d = last modified Date must be on or after this day.\n    /e = if source & target dates & sizes are Equal,\n"
    "         don't bother to move or copy.\n    /r = reset Read only files at source to normal & delete;\n"
    "         this is instead of just copying read-only files.\n"
    "    /u = Update existing files only, do not add new files.\n"
    "    /1 = restrict move to single source directory;\n         instead of traversing all subdirectories.\n\n"
    "  Date format for /b:date and /d:date is YEAR-MONTH-DAY\n         For example:  /d:2000-2-14\n"
    "         (Note that year must be four digits and\n          argument cannot contain spaces)\n";

// The date range described here includes its start and excludes its end, going by the wording of
// the two switches: /d:2000-2-1 with /b:2000-3-1 means 1 to 29 February 2000.
constexpr const char* kDesignFirstHalf =
    "Design Details:\n\n"
    "  - The mirror structure may be placed under a subdirectory of the\n"
    "    target drive, such as a:\\backup, rather than at its root.\n"
    "  - Leave out destination_dir for a test run: the matching files\n"
    "    are listed and nothing is moved.\n"
    "  - Attributes are reset to normal at the destination.\n"
    "  - Directories are never moved or deleted at the source, only files.\n"
    "  - Pattern matches are case-insensitive.\n"
    "  - /b and /d together give a date range.\n"
    "  - Zero date fields are not accepted: 2000-0-14 is refused.\n"
    "  - A file whose name starts with \"Backup of \" loses that prefix\n"
    "    at the destination.\n";

// Contains a bare percent sign in "50% or more", so it must be printed through "%s". Used as the
// format itself, "% o" would be read as an octal conversion and take an argument that was not
// passed.
constexpr const char* kDesignSecondHalf =
    "\n\n  - Files with the system attribute are skipped.\n"
    "  - Hidden files are moved too.\n"
    "  - Read-only files are copied instead of moved, unless /r is given.\n"
    "  - The destination starting directory must include the drive letter.\n"
    "  - Long file names are supported.\n"
    "  - There is no UNICODE support.\n"
    "  - With /e, files whose times and sizes are equal are not moved,\n"
    "    even when their data differ.\n"
    "  - You are asked before a source replaces an existing target when\n"
    "    the source is older, or 50% or more smaller.\n"
    "  - Two files have equal times when they differ by less than two\n"
    "    seconds.\n"
    "  - The target directory cannot have an extension.\n";

// The two drives get separate directories, backup\c and backup\d, because the mirror keeps only
// the path below the source: c:\sub\x.bak and d:\sub\x.bak would otherwise both land on the same
// target.
constexpr const char* kExample =
    "Motivation & Example:\n\n"
    "  KELVOR was written for a daily backup of edited files.  Set your\n"
    "  applications to keep automatic backup files, and run KELVOR from\n"
    "  a batch file every day to move those backups to another drive:\n\n"
    "      kelvor c:\\ *.bak a:\\backup\\c\n"
    "      kelvor d:\\ *.bak a:\\backup\\d\n"
    "      kelvor c:\\ *.wbk a:\\backup\\c\n"
    "      kelvor c:\\ *.??~ a:\\backup\\c\n\n"
    "  To copy a bookmark file and a favourites folder, leaving the\n"
    "  originals in place:\n\n"
    "      kelvor c:\\browser bookmark.htm a:\\bookmark /c /1 /e\n"
    "      kelvor c:\\favorites *.* a:\\favorites /c /e\n";

constexpr const char* kAbout =
    "About:\n\n"
    "  KELVOR is provided as is, without any warranty of fitness for any\n"
    "  purpose, and you use it at your own risk.  Neither the author nor\n"
    "  the distributors are liable for any loss that comes from its use.\n";

// The exit statuses are typed out here and must be kept in step with the program's constants; 3 is
// the one ShowHelp gives as ExitHelpQuit. The four large ones are 128 plus the signal number:
// SIGHUP 1, SIGINT 2, SIGPIPE 13 and SIGTERM 15.
constexpr const char* kCommandLineUsage =
    "Usage: kelvor SOURCE_DIR PATTERN [DESTINATION_DIR] [SWITCHES]\n"
    "       kelvor --help | --version\n"
    "       kelvor [/?]              (the interactive help)\n"
    "\n"
    "Moves every file below SOURCE_DIR whose name matches PATTERN to the same\n"
    "place under DESTINATION_DIR, making directories only where a file lands,\n"
    "and asks before it replaces a newer or a much larger file.  Without\n"
    "DESTINATION_DIR it only lists the files it would move (a test run).\n"
    "\n"
    "Paths: drive paths such as c:\\work; on POSIX / separates as \\ does.\n"
    "  DESTINATION_DIR needs a drive and a directory and has no extension;\n"
    "  it is made when missing.  PATTERN is a bare file name.  In a POSIX\n"
    "  shell, quote paths and patterns: 'c:\\work' '*.bak'.\n"
    "\n"
    "Switches (/ or -, either letter case; a - after it clears it, as /c-):\n"
    "  /a        add new files only: never replace a destination file\n"
    "  /b:DATE   only files last written before DATE\n"
    "  /c        copy only: no source is deleted\n"
    "  /d:DATE   only files last written on or after DATE\n"
    "  /e        skip files whose time and size equal the destination's\n"
    "  /l        list what the run would do and change nothing: no copy,\n"
    "            no delete, no directory; questions are not asked\n"
    "  /n        the same as /l; so is --dry-run, among the switches\n"
    "  /r        reset read-only sources to normal and delete them too\n"
    "  /u        update only: files that already exist at the destination\n"
    "  /1        the source directory only, no subdirectories\n"
    "  /3        every file, whatever the pattern\n"
    "  /t        alone: end at once with status 0\n"
    "\n"
    "Dates: YEAR-MONTH-DAY, such as /d:2000-2-14, from midnight UTC; the year\n"
    "  1601 to 5000, a day the month has, no spaces.\n"
    "\n"
    "Patterns (letter case is ignored):\n"
    "  *         any characters, none included\n"
    "  ?         one character\n"
    "  [SET]     one character of the set, such as [0-9a-z]\n"
    "  [!SET]    one character not in the set; [^SET] too\n"
    "  *.*       every file, names without a dot included\n"
    "\n"
    "Unattended (standard input from /dev/null): no key can be read, so each\n"
    "  question is answered n (nothing replaced, the file stays) and the run\n"
    "  goes on; a file left behind is named in a line, and the run ends with\n"
    "  status 4 and \"Not transferred: N files, each named above.\"\n"
    "\n"
    "Exit status:\n"
    "  0         done, also when nothing matched\n"
    "  1         a bad switch\n"
    "  2         an error, or a stop chosen at a question: the run did not\n"
    "            reach its end\n"
    "  3         quit from the interactive help, or input ended there\n"
    "  4         done, but selected files stayed where they were for a reason\n"
    "            other than an answer n (a failure, /a's existing file, a\n"
    "            directory that cannot be read, input that ended at a question)\n"
    "  129 130 141 143\n"
    "            on POSIX, stopped by SIGHUP, SIGINT, a broken output pipe or\n"
    "            SIGTERM: the files in hand are finished, none is lost; a\n"
    "            second Ctrl-C stops at once and says which were not moved\n"
    "\n"
    "Drives: on Windows, the system's own; under Wine, the links in\n"
    "  $WINEPREFIX/dosdevices (ln -s /media/usb ~/.wine/dosdevices/a:).\n"
    "  On POSIX, KELVOR_DRIVES maps letters to host directories: entries\n"
    "  letter=directory, separated by ;, as in\n"
    "      KELVOR_DRIVES='a=/media/usb;c=/home/me'\n"
    "  and z: is / unless mapped elsewhere; a letter not mapped is no drive.\n"
    "  There SOURCE_DIR and DESTINATION_DIR may also be host paths\n"
    "  (/media/usb/backup, /tmp), read through the drive whose directory\n"
    "  holds them; /X and /X- stay switches.\n"
    "\n"
    "See kelvor(1) for the whole story.\n";

// The last two columns set the pauses. D prints its first half, waits, prints the second half and
// waits again before the menu. S waits only in the middle, so the menu follows its example at
// once. M and E wait only at the end.
constexpr HelpPage kPages[] = {
    {'C', kUsage, nullptr, false},
    {'I', kIntroduction, nullptr, false},
    {'S', kSyntax, kSyntaxExample, false},
    {'M', kModifiers, nullptr, true},
    {'D', kDesignFirstHalf, kDesignSecondHalf, true},
    {'E', kExample, nullptr, true},
    {'A', kAbout, nullptr, false},
};

// The result points into kPages, so it stays valid for the whole run and the caller frees nothing.
const HelpPage* FindPage(char letter) {
    // Iterates by reference on purpose: with a copy, the address returned would be that of a loop
    // variable that is gone after the return.
    for (const HelpPage& page : kPages)
        if (page.letter == letter) return &page;
    // An ordinary outcome, not an error: ShowHelp tests for null and simply asks again.
    return nullptr;
}

void ShowPage(const HelpPage& page) {
    platform::Print("%s", page.text);
    if (page.afterPause != nullptr) {
        // The value WaitForKey returns is dropped, here and below, so the key that ends a pause is
        // not also used as a menu choice.
        WaitForKey();
        platform::Print("%s", page.afterPause);
    }
    if (page.pauseAfter) WaitForKey();
}

}  // namespace

// Declared noreturn, so the loop must have no break or return. Callers may rely on nothing after
// the call being run.
void ShowHelp() {
    // Stands in for a first key press, so the usage banner and the menu appear before anything is
    // asked.
    char choice = 'C';
    for (;;) {
        // Tested at the top, so a quit letter read at the bottom of one round ends the program in
        // the next, before any lookup or output.
        if (choice == 'Q' || choice == 'X') platform::ExitProcess(ExitHelpQuit);
        // A letter without a page only asks again; the menu stays where it is.
        if (const HelpPage* page = FindPage(choice)) {
            ShowPage(*page);
            platform::Print("%s", kMenu);
        }
        // The question is empty because the menu already on the screen serves as the prompt.
        choice = AskLetter("", "a letter");
    }
}

void PrintCommandLineUsage() { platform::Print("%s", kCommandLineUsage); }

// The version goes in as an argument, not as part of the format, so a percent sign in it would
// print unchanged.
void PrintVersion() { platform::Print("kelvor %s\n", KELVOR_VERSION); }

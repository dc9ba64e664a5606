// Where the test program puts what it writes, and how it opens a result.
//
// Outputs (dumpConfig.ini, G450_nn.pdf, the XML copies of 4.10 runs) go to
// the output folder: $RECHNOVA_TEST_OUTPUT when set, else the current folder
// when it is writable, else $XDG_DATA_HOME/rechnova/RechnovaTest (by default
// ~/.local/share/rechnova/RechnovaTest), created 0700 when missing.
#pragma once

#include <string>

namespace rechnova::testprog {

// The output folder, ending with '/'; empty when none can be made. Always absolute, since
// the core takes only absolute output paths.
std::string OutputFolder();

// The path as it stands when absolute, else below the current folder.
std::string AbsolutePath(const std::string& path);

// The program's own folder, ending with '/'.
std::string ProgramFolder();
// The folder of the print forms at start: the core's folder beside the
// program (../lib/) when it exists, else the program folder; ending with '/'.
std::string DefaultTemplateFolder();

// Opens the file with the desktop's program for its type: xdg-open with the
// path as its one argument (never through a shell), not waited for. Does
// nothing when $RECHNOVA_NO_OPEN is set (automated runs). True when started
// or switched off.
bool OpenWithDesktop(const std::string& path);

// True when the path can stand in a print template ("(PDF_NOPRINT=<path>;)",
// "=<form>") and comes out of it unchanged: it is UTF-8 text (the template is
// wide text) and holds none of the template language's marks , ( ) ; = (a
// comma separates output groups), its escape \ and the sequences that stand
// for escaped marks inside it (@@@ ### &&& ~~~).
bool UsableInPrintTemplate(const std::string& path);
// What such a path must not hold, for messages.
inline constexpr const char* kPrintTemplateMarks = ", ( ) ; = \\ @@@ ### &&& ~~~";

// Removes an older PDF of that name right before a new one is written: only
// a regular file. True when nothing is there any more; false, with the reason
// in `why`, when a folder, link or other object stands there (it stays) or
// the file cannot be removed.
bool RemoveOldPdf(const std::string& path, std::string& why);

// True when the path names an existing file system object.
bool PathExists(const std::string& path);

}  // namespace rechnova::testprog

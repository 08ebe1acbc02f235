/*
 * Keeps the process-wide front end pointer and title, and builds the message helpers on them.
 * FrontEnd() returns the installed front end, or a fallback that prints each box's text on
 * standard error. ErrorBox, FatalErrorBox and SystemErrorExit all go through whichever front end
 * is current at the call; the fatal ones end the process through ShowAndEnd.
 */
#include "updater/app/FrontEnd.h"

#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Text.h"

#include <cerrno>
#include <cstdio>

namespace {

// Used only before a front end is installed (and in tools): one line per box.
class CStderrFrontEnd : public IFrontEnd {
public:
    // Asks nothing: answers Ok to an Ok box, No to a Yes/No box and Cancel to any other.
    Answer MessageBox(const std::string& text, const std::string&, Icon, Buttons buttons) override {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        return buttons == ButtonsOk ? AnswerOk : buttons == ButtonsYesNo ? AnswerNo : AnswerCancel;
    }
    // A fatal message in the fallback ends the process with status 1.
    int FatalExitCode() const override { return 1; }
};

IFrontEnd* g_frontEnd = nullptr;
std::string g_title = "kestrane-updater";

} // namespace

// Default for front ends that can show a box and then exit.
void IFrontEnd::ShowAndEnd(const std::string& text, const std::string& caption, Icon icon,
                           int exitCode) {
    MessageBox(text, caption, icon, ButtonsOk);
    nym::ExitProcess(exitCode);
}

// Control characters in the line are escaped before printing.
void IFrontEnd::PrintLine(const std::string& line) {
    // Result lines name files and pack entries as the archives spell them.
    std::printf("%s\n", nym::EscapeControls(line).c_str());
    std::fflush(stdout);
}

IFrontEnd& FrontEnd() {
    static CStderrFrontEnd fallback;
    return g_frontEnd ? *g_frontEnd : fallback;
}

void SetFrontEnd(IFrontEnd* frontEnd) {
    g_frontEnd = frontEnd;
}

const std::string& AppTitle() {
    return g_title;
}
void SetAppTitle(const std::string& title) {
    g_title = title;
}

// "Fail" with 212 gives "Fail (212)".
std::string NumberedText(const std::string& text, int number) {
    return text + " (" + std::to_string(number) + ")";
}

// The name argument is ignored; the result is always 1.
int ErrorBox(const char*, int number, const std::string& text) {
    FrontEnd().MessageBox(NumberedText(text, number), AppTitle(), IFrontEnd::IconExclamation,
                          IFrontEnd::ButtonsOk);
    return 1;
}

void FatalErrorBox(int number, const std::string& text) {
    FrontEnd().ShowAndEnd(NumberedText(text, number), AppTitle(), IFrontEnd::IconExclamation,
                          FrontEnd().FatalExitCode());
    __builtin_unreachable();
}

void ShowFileError(const nym::CFileException& error) {
    FrontEnd().MessageBox(error.GetErrorMessage(), AppTitle(), IFrontEnd::IconExclamation,
                          IFrontEnd::ButtonsOk);
}

void SystemErrorExit(const char* name) {
    SystemErrorExit(name, errno);
}

void SystemErrorExit(const char* name, int err) {
    // An error number of 0 must still read as a failure.
    FrontEnd().ShowAndEnd(std::string(name) + " failed with error " + std::to_string(err) + ": " +
                              nym::SystemErrorText(err),
                          "Error", IFrontEnd::IconError, err ? err : 1);
    __builtin_unreachable();
}

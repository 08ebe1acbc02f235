// What the launcher shows goes through the front end: the window or the
// terminal. The core never talks to a toolkit directly.
#pragma once

#include <string>

namespace nym {
class CFileException;
}

class IFrontEnd {
public:
    enum Icon { IconInformation, IconExclamation, IconError, IconQuestion };
    enum Buttons { ButtonsOk, ButtonsOkCancel, ButtonsYesNo };
    enum Answer { AnswerOk, AnswerCancel, AnswerYes, AnswerNo };

    virtual ~IFrontEnd() = default;
    // A modal, topmost box; returns the user's answer.
    virtual Answer MessageBox(const std::string& text, const std::string& caption, Icon icon,
                              Buttons buttons) = 0;
    // Exit status of a process ended by a fatal message.
    virtual int FatalExitCode() const = 0;
    // A result line on standard output (a progress line makes way for it).
    virtual void PrintLine(const std::string& line);
    // Shows a last message and ends the process with the exit code; nothing
    // the front end shows may come after it.
    [[noreturn]] virtual void ShowAndEnd(const std::string& text, const std::string& caption,
                                         Icon icon, int exitCode);
};

// The process-wide front end; a terminal one until another is installed.
IFrontEnd& FrontEnd();
void SetFrontEnd(IFrontEnd* frontEnd);

// The application's title, the caption of its boxes.
const std::string& AppTitle();
void SetAppTitle(const std::string& title);

// "%s (%d)": a message and the number of the check that failed.
std::string NumberedText(const std::string& text, int number);
// Shows "%s (%d)" with the exclamation icon; the source name is not shown.
int ErrorBox(const char* sourceName, int number, const std::string& text);
// The fatal message: the text and its check number as ErrorBox shows them,
// then the end of the process.
[[noreturn]] void FatalErrorBox(int number, const std::string& text);
// The platform's standard message for a file error.
void ShowFileError(const nym::CFileException& error);

// Tells the user which operation failed with the last system error (errno),
// or with the error given, and ends the process with that error as its exit
// status.
[[noreturn]] void SystemErrorExit(const char* name);
[[noreturn]] void SystemErrorExit(const char* name, int error);

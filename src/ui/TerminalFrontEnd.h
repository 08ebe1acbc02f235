// The terminal front end: message boxes as one line on standard error,
// questions answered from the terminal when standard input is one, and the
// run shown as status lines and progress (a bar when standard error is a
// terminal, plain lines otherwise).
#pragma once

#include "platform/MessageQueue.h"
#include "updater/app/FrontEnd.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class CUpdateRun;
class CRunPoster;

class CTerminalFrontEnd : public IFrontEnd {
public:
    CTerminalFrontEnd();
    Answer MessageBox(const std::string& text, const std::string& caption, Icon icon,
                      Buttons buttons) override;
    int FatalExitCode() const override { return 1; }
    void PrintLine(const std::string& line) override;
    [[noreturn]] void ShowAndEnd(const std::string& text, const std::string& caption, Icon icon,
                                 int exitCode) override;

    nym::CMessageQueue& Queue() { return m_queue; }
    // Starts the run and shows it until it is complete (its idle loop) or
    // ends the process. Ctrl-C asks the cancel question.
    void ShowRun(CUpdateRun& run);
    // Asks the idle run for the pack archive rebuild and shows it to its end;
    // true when it succeeded.
    bool ShowOptimization(CUpdateRun& run);
    // Runs work on its own thread and shows what the poster posts meanwhile;
    // returns work's result.
    int ShowWork(CRunPoster& poster, const std::function<int()>& work);

private:
    void Handle(const nym::Message& message);
    void DrawProgress();
    // Redraws the line while the transfer under way gets no bytes.
    void DrawIfQuiet();
    void ClearLine();
    void AskCancel(CUpdateRun& run, const std::string& question);

    // Shows a status line the run published but the queue has not delivered yet
    // (a fatal box from the run thread comes before its last message is taken).
    void CatchUpStatus();

    nym::CMessageQueue m_queue;
    CRunPoster* m_poster = nullptr; // of the work shown: its status line
    std::recursive_mutex m_outputLock;
    bool m_tty;
    bool m_lineShown = false;
    unsigned m_current = 0;
    unsigned m_total = 0;
    unsigned m_lastPrintedCurrent = ~0u;
    uint64_t m_bytesDone = 0;
    uint64_t m_lastQuietDraw = 0;
    uint64_t m_bytesTotal = 0;
    std::string m_status;
};

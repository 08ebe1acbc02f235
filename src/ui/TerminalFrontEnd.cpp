#include "TerminalFrontEnd.h"

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "ui/ProgressLine.h"
#include "updater/app/Config.h"
#include "updater/run/UpdateRun.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) {
    g_interrupted = true;
}

} // namespace

CTerminalFrontEnd::CTerminalFrontEnd() : m_tty(isatty(STDERR_FILENO)) {
    for (unsigned id : {kMsgCurrentPercent, kMsgBytes, kMsgEntries, kMsgTotalPercent})
        m_queue.SetCoalesced(id);
}

void CTerminalFrontEnd::ClearLine() {
    if (m_lineShown) {
        std::fprintf(stderr, "\r\033[K");
        m_lineShown = false;
    }
}

IFrontEnd::Answer CTerminalFrontEnd::MessageBox(const std::string& text, const std::string&, Icon,
                                                Buttons buttons) {
    std::lock_guard lock(m_outputLock);
    CatchUpStatus();
    ClearLine();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (buttons == ButtonsOk)
        return AnswerOk;
    const Answer no = buttons == ButtonsYesNo ? AnswerNo : AnswerCancel;
    const Answer yes = buttons == ButtonsYesNo ? AnswerYes : AnswerOk;
    if (!isatty(STDIN_FILENO))
        return no;
    std::fprintf(stderr, "[y/N] ");
    std::fflush(stderr);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin))
        return no;
    return (line[0] == 'y' || line[0] == 'Y') ? yes : no;
}

void CTerminalFrontEnd::PrintLine(const std::string& line) {
    // Standard output and error may be one terminal: the bar is cleared
    // first, and drawn again below the line with the next progress.
    std::lock_guard lock(m_outputLock);
    ClearLine();
    std::fflush(stderr);
    IFrontEnd::PrintLine(line);
}

void CTerminalFrontEnd::ShowAndEnd(const std::string& text, const std::string&, Icon,
                                   int exitCode) {
    // The output lock is kept to the end: no progress line follows the message.
    m_outputLock.lock();
    CatchUpStatus();
    ClearLine();
    std::fprintf(stderr, "%s\n", text.c_str());
    nym::ExitProcess(exitCode);
}

void CTerminalFrontEnd::CatchUpStatus() {
    if (!m_poster)
        return;
    // Entry names come from patches: their control bytes must not drive the terminal.
    const std::string status = nym::EscapeControls(m_poster->StatusText());
    if (status != m_status) {
        m_status = status;
        ClearLine();
        std::fprintf(stderr, "%s\n", m_status.c_str());
    }
}

namespace {

bool Quiet(const TransferFigures& figures) {
    return figures.active && figures.quietMs >= kQuietMs;
}

} // namespace

void CTerminalFrontEnd::DrawIfQuiet() {
    // A server that sends nothing sends no message either: the line says so
    // by itself, twice a second.
    if (!m_tty || !m_poster || !Quiet(m_poster->Transfer()) ||
        nym::GetTickCount() - m_lastQuietDraw < 500)
        return;
    m_lastQuietDraw = nym::GetTickCount();
    DrawProgress();
}

void CTerminalFrontEnd::DrawProgress() {
    std::lock_guard lock(m_outputLock);
    if (m_tty) {
        ProgressLineParts parts;
        parts.status = m_status;
        parts.current = m_current;
        parts.total = m_total;
        // The run's figures, as the window's status line has them; counts
        // of work without a transfer show their bytes alone.
        const TransferFigures figures = m_poster ? m_poster->Transfer() : TransferFigures{};
        if (figures.active) {
            const TransferText text =
                DescribeTransfer(figures, ConfigTextOrDefault("WaitingForServer"));
            parts.bytes = text.bytes;
            parts.speed = text.speed;
            parts.left = text.time;
        } else if (m_bytesTotal > 0) {
            parts.bytes = SizeText(m_bytesDone) + " / " + SizeText(m_bytesTotal);
        }
        // Asked at every refresh: a resized terminal gets a line of its new width.
        const int columns = nym::TerminalColumns(STDERR_FILENO);
        std::fprintf(
            stderr, "\r\033[K%s",
            FitProgressLine(parts, columns > 0 ? static_cast<size_t>(columns) : 80).c_str());
        m_lineShown = true;
    } else if (m_current / 10 != m_lastPrintedCurrent / 10 || m_current == 100) {
        if (m_current != m_lastPrintedCurrent)
            std::fprintf(stderr, "%s: %u%% (total %u%%)\n", m_status.c_str(), m_current, m_total);
        m_lastPrintedCurrent = m_current;
    }
    std::fflush(stderr);
}

void CTerminalFrontEnd::Handle(const nym::Message& message) {
    switch (message.id) {
    case kMsgCurrentPercent:
        m_current = static_cast<unsigned>(message.wParam);
        DrawProgress();
        break;
    case kMsgTotalPercent:
        m_total = static_cast<unsigned>(message.wParam);
        DrawProgress();
        break;
    case kMsgBytes:
        m_bytesDone = message.wParam;
        m_bytesTotal = static_cast<uint64_t>(message.lParam);
        break;
    case kMsgStatus: {
        std::lock_guard lock(m_outputLock);
        m_bytesDone = m_bytesTotal = 0;
        m_lastPrintedCurrent = ~0u;
        CatchUpStatus();
        std::fflush(stderr);
        break;
    }
    default:
        break;
    }
}

void CTerminalFrontEnd::AskCancel(CUpdateRun& run, const std::string& question) {
    run.Suspend();
    const Answer answer = MessageBox(question, "", IconQuestion, ButtonsYesNo);
    // The flag is set before the held run goes on: its next cancellation
    // point must see it, or it starts the step it was held before. Nothing
    // waits for the run here; it ends the process with its cancel message.
    if (answer == AnswerYes) {
        run.ResumeStopped();
        run.Poster().PostText(kMsgCaption, ConfigText("Update"));
    } else {
        run.Resume();
    }
}

int CTerminalFrontEnd::ShowWork(CRunPoster& poster, const std::function<int()>& work) {
    m_poster = &poster;
    std::atomic<bool> finished{false};
    int result = 0;
    constexpr unsigned kWorkDone = 0;
    std::thread worker([&] {
        result = work();
        finished = true;
        m_queue.PostMessage(kWorkDone, 0, 0); // wakes the loop at once
    });
    nym::Message message;
    while (!finished) {
        if (m_queue.Take(&message, 50)) {
            Handle(message);
            // Redrawn at most twenty times a second: the run is not woken for
            // every block it reports.
            while (m_queue.Take(&message, 0))
                Handle(message);
            for (int i = 0; i < 5 && !finished; ++i)
                nym::Sleep(10);
        } else {
            DrawIfQuiet();
        }
    }
    worker.join();
    while (m_queue.Take(&message, 0))
        Handle(message);
    std::lock_guard lock(m_outputLock);
    ClearLine();
    return result;
}

bool CTerminalFrontEnd::ShowOptimization(CUpdateRun& run) {
    const int before = run.OptimizationsEnded();
    run.RequestOptimization();
    nym::Message message;
    while (run.OptimizationsEnded() == before) {
        // Ctrl-C asks the cancel question here too: a Yes stops the rebuild,
        // which leaves the archive as it was.
        if (g_interrupted.exchange(false))
            AskCancel(run, ConfigTextOrDefault("CancelRebuildQuestion"));
        if (m_queue.Take(&message, 50))
            Handle(message);
    }
    while (m_queue.Take(&message, 0))
        Handle(message);
    std::lock_guard lock(m_outputLock);
    ClearLine();
    return run.LastOptimizationSucceeded();
}

void CTerminalFrontEnd::ShowRun(CUpdateRun& run) {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    m_poster = &run.Poster();
    run.Start();
    nym::Message message;
    for (;;) {
        if (g_interrupted.exchange(false))
            AskCancel(run, ConfigText("CancelQuestion"));
        if (m_queue.Take(&message, 100)) {
            Handle(message);
            while (m_queue.Take(&message, 0))
                Handle(message);
            nym::Sleep(50);
            continue;
        }
        if (run.UpdateComplete())
            break;
        DrawIfQuiet();
    }
    std::lock_guard lock(m_outputLock);
    ClearLine();
}

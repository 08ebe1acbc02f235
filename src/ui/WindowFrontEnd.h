// The window front end: the skinned main window (GTK3, drawn with cairo),
// message boxes as GTK dialogs, and the run's posted messages delivered on
// the GTK main loop.
#pragma once

#include "platform/MessageQueue.h"
#include "updater/app/FrontEnd.h"

#include <memory>

class CUpdaterDlg;

class CWindowFrontEnd : public IFrontEnd, public nym::IMessageTarget {
public:
    CWindowFrontEnd();
    ~CWindowFrontEnd() override;
    // False when no display can be opened.
    static bool Available(int* argc, char*** argv);

    Answer MessageBox(const std::string& text, const std::string& caption, Icon icon,
                      Buttons buttons) override;
    int FatalExitCode() const override { return 0; }
    [[noreturn]] void ShowAndEnd(const std::string& text, const std::string& caption, Icon icon,
                                 int exitCode) override;
    void PostMessage(unsigned id, uintptr_t wParam, intptr_t lParam) override;

    // Shows the main window and runs the GTK main loop; never returns.
    [[noreturn]] void RunMainWindow();

private:
    std::unique_ptr<CUpdaterDlg> m_dialog;
};

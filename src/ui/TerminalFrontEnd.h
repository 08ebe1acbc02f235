// The terminal front end: message boxes as one line on standard error,
// questions answered from the terminal when standard input is one.
#pragma once

#include "updater/FrontEnd.h"

class CTerminalFrontEnd : public IFrontEnd {
public:
    Answer MessageBox(const std::string& text, const std::string& caption, Icon icon,
                      Buttons buttons) override;
    int FatalExitCode() const override { return 1; }
};
